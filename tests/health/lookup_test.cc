// The query path's read of a health key (StatusOf on the published statuses), with its
// verbose lines.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "applog/log.h"
#include "health/health.h"
#include "health/statuses.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime calls these hooks on every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#define HEALTH_COUNT_ALLOCATIONS 1
#endif

namespace health {
namespace {

#if defined(HEALTH_COUNT_ALLOCATIONS)
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
void OnMalloc(const volatile void*, size_t) {
  if (t_counting) ++t_allocations;
}
void OnFree(const volatile void*) {}
#endif

int CountLines(const std::string& log) {
  int n = 0;
  for (char c : log) n += c == '\n';
  return n;
}

class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("edge.json", R"({"192.0.2.1": 2, "192.0.2.2": 1, "a/b": 2, "dark": null})");
    auto file = std::make_shared<StatusFile>(dir_.Join("edge.json"));
    ASSERT_FALSE(file->Reload());
    reg_.Add("edge", file);
    applog::CaptureForTest(&log_);
  }
  void TearDown() override { applog::CaptureForTest(nullptr); }

  // The key's handle (acquired once, looked up then, refreshed by Refresh).
  Handle HandleOf(const std::string& key) {
    auto it = handles_.find(key);
    if (it == handles_.end()) {
      it = handles_.emplace(key, table_.Acquire(std::span(&key, 1))[0]).first;
    }
    return it->second;
  }
  StatusType GetStatus(const std::string& key) {
    const Handle h = HandleOf(key);
    return StatusOf(table_.Current(), h, key);
  }

  health_test::TempDir dir_;
  StatusRegistry reg_;
  StatusTable table_{reg_};
  std::map<std::string, Handle> handles_;
  std::string log_;
};

// Runs first in the binary's order: verbose logging can be switched on but never off.
TEST_F(LookupTest, QuietWithoutVerboseLog) {
  if (applog::Verbose()) GTEST_SKIP() << "verbose logging already on in this process";
  EXPECT_EQ(GetStatus("edge/192.0.2.1"), kStatusHealthy);
  EXPECT_EQ(GetStatus("edge/192.0.2.9"), kStatusUnknown);
  EXPECT_EQ(GetStatus("nosuchfile/x"), kStatusUnknown);
  EXPECT_EQ(log_, "");  // no line per health-tested record unless -log is on

#if defined(HEALTH_COUNT_ALLOCATIONS)
  // The query path allocates nothing, found or not (the handles are made at load).
  const std::vector<std::string> keys = {"edge/192.0.2.1", "edge/192.0.2.9", "edge/a/b",
                                         "nosuchfile/x", "x"};
  std::vector<Handle> handles;
  for (const std::string& key : keys) handles.push_back(HandleOf(key));
  static const int installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  ASSERT_NE(installed, 0);
  t_allocations = 0;
  t_counting = true;
  StatusType sum = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    sum = static_cast<StatusType>(sum + StatusOf(table_.Current(), handles[i], keys[i]));
  }
  t_counting = false;
  EXPECT_EQ(sum, 4);
  EXPECT_EQ(t_allocations, 0);
#endif
}

TEST_F(LookupTest, KeysAndLogLines) {
  applog::SetVerbose();
  struct Case {
    const char* key;
    StatusType want;
    std::vector<std::string> lines;  // expected log lines, in order
  };
  const Case cases[] = {
      {"edge/192.0.2.1",
       kStatusHealthy,
       {"looking up health for 'edge/192.0.2.1', status register: 'edge', found: true"}},
      {"edge/192.0.2.2",
       kStatusUnhealthy,
       {"looking up health for 'edge/192.0.2.2', status register: 'edge', found: true"}},
      {"edge/192.0.2.9",
       kStatusUnknown,
       {"looking up health for 'edge/192.0.2.9', status register: 'edge', found: true",
        "Not found '192.0.2.9'"}},
      {"edge/a/b",
       kStatusHealthy,
       {"looking up health for 'edge/a/b', status register: 'edge', found: true"}},
      // Listed with a null value: unknown, but not "Not found".
      {"edge/dark",
       kStatusUnknown,
       {"looking up health for 'edge/dark', status register: 'edge', found: true"}},
      {"nosuchfile/x",
       kStatusUnknown,
       {"looking up health for 'nosuchfile/x', status register: 'nosuchfile', found: false"}},
      {"EDGE/192.0.2.1",
       kStatusUnknown,
       {"looking up health for 'EDGE/192.0.2.1', status register: 'EDGE', found: false"}},
      {"192.0.2.1", kStatusUnknown, {}},  // no "/": no lookup, no line
      {"edge", kStatusUnknown, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    log_.clear();
    EXPECT_EQ(GetStatus(c.key), c.want);
    EXPECT_EQ(CountLines(log_), static_cast<int>(c.lines.size())) << log_;
    size_t pos = 0;
    for (const auto& line : c.lines) {
      pos = log_.find(": " + line + "\n", pos);
      EXPECT_NE(pos, std::string::npos) << "missing: " << line << "\nin:\n" << log_;
    }
  }
}

TEST_F(LookupTest, AddReplacesAndClosedFileIsSilent) {
  applog::SetVerbose();
  EXPECT_EQ(GetStatus("edge/192.0.2.1"), kStatusHealthy);
  auto other = std::make_shared<StatusFile>();
  reg_.Add("edge", other);  // never loaded: lists nothing
  table_.Refresh();         // as after the directory pass
  EXPECT_EQ(GetStatus("edge/192.0.2.1"), kStatusUnknown);
  EXPECT_NE(log_.find("Not found '192.0.2.1'"), std::string::npos) << log_;

  other->Close();
  table_.Refresh();
  log_.clear();
  EXPECT_EQ(GetStatus("edge/192.0.2.1"), kStatusUnknown);
  EXPECT_EQ(CountLines(log_), 1) << log_;  // the lookup line only
}

}  // namespace
}  // namespace health
