#include "base/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

// A value whose two halves a torn or freed read would show apart.
struct Pair {
  uint64_t seq = 0;
  uint64_t twice = 0;
};

std::shared_ptr<const Pair> MakePair(uint64_t seq) {
  return std::make_shared<const Pair>(Pair{seq, 2 * seq});
}

TEST(Snapshot, PublishReplacesTheValueForEveryReader) {
  Snapshot<Pair> s(MakePair(1));
  EXPECT_EQ(s.Generation(), 1u);
  EXPECT_EQ(s.Current()->seq, 1u);
  const Pair* before = s.Current();
  EXPECT_EQ(s.Current(), before);  // nothing published: the same value, no copy taken

  s.Publish(MakePair(2));
  EXPECT_EQ(s.Generation(), 2u);
  EXPECT_EQ(s.Current()->seq, 2u);
  EXPECT_EQ(s.Load()->seq, 2u);

  // A default snapshot holds a default value.
  Snapshot<Pair> empty;
  EXPECT_EQ(empty.Current()->seq, 0u);
}

// Two snapshots of one type read on one thread each give their own value.
TEST(Snapshot, SnapshotsOfOneTypeStayApart) {
  Snapshot<Pair> a(MakePair(10));
  Snapshot<Pair> b(MakePair(20));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.Current()->seq, 10u);
    EXPECT_EQ(b.Current()->seq, 20u);
  }
  a.Publish(MakePair(11));
  EXPECT_EQ(b.Current()->seq, 20u);
  EXPECT_EQ(a.Current()->seq, 11u);
}

// A reader keeps the value it took: a shared copy from Load for as long as it holds it,
// and the value behind Current until its thread reads again.
TEST(Snapshot, ReaderKeepsTheValueItTook) {
  Snapshot<Pair> s(MakePair(1));
  std::weak_ptr<const Pair> first = s.Load();

  std::shared_ptr<const Pair> held = s.Load();
  s.Publish(MakePair(2));
  EXPECT_EQ(held->seq, 1u);  // still the old value, whole
  EXPECT_EQ(held->twice, 2u);
  held.reset();

  // Retired until the writer's side reclaims it (this thread's copy, taken by no Current
  // call yet, does not hold it).
  EXPECT_FALSE(first.expired());
  EXPECT_EQ(s.Reclaim(), 0u);
  EXPECT_TRUE(first.expired());

  std::weak_ptr<const Pair> second = s.Load();
  std::atomic<int> step{0};
  std::thread reader([&] {
    const Pair* p = s.Current();
    EXPECT_EQ(p->seq, 2u);
    step = 1;
    while (step != 2) std::this_thread::yield();
    // Published over meanwhile: the pointer taken before is still the whole old value.
    EXPECT_EQ(p->seq, 2u);
    EXPECT_EQ(p->twice, 4u);
    EXPECT_EQ(s.Current()->seq, 3u);  // reading again moves on
    step = 3;
    while (step != 4) std::this_thread::yield();
  });
  while (step != 1) std::this_thread::yield();
  s.Publish(MakePair(3));
  EXPECT_FALSE(second.expired());  // the reader's copy keeps it alive
  step = 2;
  while (step != 3) std::this_thread::yield();
  // Let go of by the reader, which read again; freed by the writer's side.
  EXPECT_FALSE(second.expired());
  EXPECT_EQ(s.Reclaim(), 0u);
  EXPECT_TRUE(second.expired());
  step = 4;
  reader.join();
}

// A value that records the thread that destroys it.
struct Tracked {
  std::atomic<std::thread::id>* destroyed_on = nullptr;
  ~Tracked() {
    if (destroyed_on != nullptr) *destroyed_on = std::this_thread::get_id();
  }
};

// A replaced value is never freed on a reader's thread: the reader that lets go of it
// last (reading again) leaves it to the next Reclaim or Publish, on the writer's thread.
TEST(Snapshot, ReplacedValuesAreFreedOnTheWritersSide) {
  std::atomic<std::thread::id> first_on{}, second_on{};
  auto tracked = [](std::atomic<std::thread::id>& on) {
    auto t = std::make_shared<Tracked>();
    t->destroyed_on = &on;
    return std::shared_ptr<const Tracked>(std::move(t));
  };
  Snapshot<Tracked> s(tracked(first_on));
  std::atomic<int> step{0};
  std::thread::id reader_id;
  std::thread reader([&] {
    (void)s.Current();  // holds the first value
    step = 1;
    while (step != 2) std::this_thread::yield();
    (void)s.Current();  // lets go of it
    step = 3;
    while (step != 4) std::this_thread::yield();
    (void)s.Current();  // lets go of the second
    step = 5;
  });
  reader_id = reader.get_id();
  while (step != 1) std::this_thread::yield();
  s.Publish(tracked(second_on));
  EXPECT_EQ(s.Reclaim(), 1u);  // still held by the reader
  step = 2;
  while (step != 3) std::this_thread::yield();
  EXPECT_EQ(first_on.load(), std::thread::id{});  // the reader did not free it
  EXPECT_EQ(s.Reclaim(), 0u);
  EXPECT_EQ(first_on.load(), std::this_thread::get_id());
  // The reader holds the second value while a third is published; the next publish
  // frees it once the reader has let go.
  s.Publish(std::make_shared<const Tracked>());
  step = 4;
  while (step != 5) std::this_thread::yield();
  reader.join();
  EXPECT_EQ(second_on.load(), std::thread::id{});
  s.Publish(std::make_shared<const Tracked>());
  EXPECT_EQ(second_on.load(), std::this_thread::get_id());
  EXPECT_NE(reader_id, std::this_thread::get_id());
}

// Publishing while readers read: every value a reader sees is whole (under the
// sanitizers a freed value would be reported), and readers never go back in time.
TEST(Snapshot, PublishWhileReadersRead) {
  Snapshot<Pair> s(MakePair(0));
  constexpr uint64_t kPublishes = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      uint64_t n = 0;
      while (!done.load(std::memory_order_relaxed)) {
        const Pair* p = s.Current();
        if (p->twice != 2 * p->seq || p->seq < last) ++bad;
        last = p->seq;
        ++n;
      }
      // After the last publish every reader sees the last value.
      if (s.Current()->seq != kPublishes) ++bad;
      reads += n;
    });
  }
  for (uint64_t i = 1; i <= kPublishes; ++i) s.Publish(MakePair(i));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(s.Generation(), kPublishes + 1);
}

}  // namespace
}  // namespace base
