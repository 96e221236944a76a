/*
 * Builds errors as shared, constant nodes: copying an Error shares its node, and the node's
 * address is its identity.
 */
#include "base/error.h"

namespace base {

namespace {
// Message and Joined return references, so empty errors need objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = std::move(cause.impl_);
  return Error(std::move(impl));
}

Error Error::Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // Even a single remaining error gets a new node around it.
  auto impl = std::make_shared<Impl>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) impl->message += '\n';
    impl->message += kept[i].Message();
  }
  impl->joined = std::move(kept);
  return Error(std::move(impl));
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

const std::vector<Error>& Error::Joined() const { return impl_ ? impl_->joined : kNoErrors; }

bool Error::Is(const Error& target) const {
  if (!impl_ || !target.impl_) return false;
  // Compares nodes, not texts: two calls of New("x") give errors that do not match.
  if (impl_ == target.impl_) return true;
  // Depth first: in Join({Wrap("a", S), T}), S is found as the first member's cause.
  if (impl_->cause && Error(impl_->cause).Is(target)) return true;
  for (const auto& j : impl_->joined) {
    if (j.Is(target)) return true;
  }
  return false;
}

}  // namespace base
