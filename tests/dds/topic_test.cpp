// Topic handles and the subscriber registry.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "dds/topic.hpp"

namespace {

// Exercises topic handles and their registry without an engine or a library. The first tests take
// single topics through their starting state, their sequence numbers and the handing over of the
// native handle. The later ones store topics by Id, first in a registry of their own and then in
// the process-wide one that GetTopic returns.
TEST(TopicTest, NewTopicStartsEmptyWithItsOwnId) {
  auto a = dds::NewDDSTopic(dds::DDSTypeSubscriber, "nav_location", 100);
  auto b = dds::NewDDSTopic(dds::DDSTypeRpc, "nav_start", 0);
  EXPECT_EQ(a->Type, dds::DDSTypeSubscriber);
  EXPECT_EQ(a->TopicName, "nav_location");
  EXPECT_EQ(a->DomainId, 100u);
  EXPECT_EQ(a->Seq, 0u);
  EXPECT_EQ(a->P(), nullptr);
  EXPECT_EQ(a->C.Capacity(), 10u);
  EXPECT_FALSE(a->C.Closed());
  EXPECT_NE(a->Id, b->Id);
}

TEST(TopicTest, NextSeqCountsFromOneAndWraps) {
  auto topic = dds::NewDDSTopic(dds::DDSTypeCommon, "cameraOpt", 100);
  EXPECT_EQ(dds::NextSeq(*topic), 1u);
  EXPECT_EQ(dds::NextSeq(*topic), 2u);
  // The counter is unsigned 32-bit, so the step after its maximum gives 0 and the next gives 1.
  // Zero is thus a possible number after a wrap, though a new topic starts with 1.
  topic->Seq = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(dds::NextSeq(*topic), 0u);
  EXPECT_EQ(dds::NextSeq(*topic), 1u);
}

TEST(TopicTest, TakePGivesTheHandleOnce) {
  auto topic = dds::NewDDSTopic(dds::DDSTypeRpc, "svc", 0);
  int released = 0;
  // The deleter counts its runs, which makes the moment of release visible.
  topic->SetP(dds::Handle(&released, [](void* p) { ++*static_cast<int*>(p); }));
  // Ownership moves to the caller: the topic is left with null, and the release waits until the
  // taken handle is reset.
  dds::Handle taken = topic->TakeP();
  EXPECT_NE(taken, nullptr);
  EXPECT_EQ(topic->TakeP(), nullptr);
  EXPECT_EQ(released, 0);
  taken.reset();
  EXPECT_EQ(released, 1);
}

TEST(TopicTest, RegistryFindsAddsReplacesAndRemoves) {
  auto registry = dds::NewTopic();
  auto a = dds::NewDDSTopic(dds::DDSTypeSubscriber, "a", 1);
  auto b = dds::NewDDSTopic(dds::DDSTypeSubscriber, "b", 1);
  registry->Add(a);
  registry->Add(b);
  EXPECT_EQ(registry->Get(a->Id), a);
  EXPECT_EQ(registry->Get(b->Id), b);
  // With nonzero ids the sum equals neither of them, so it serves as an id that was not added.
  EXPECT_EQ(registry->Get(a->Id + b->Id), nullptr);

  // Built directly in order to reuse the Id of a; NewDDSTopic would pick its own.
  auto again = std::make_shared<dds::DDSTopic>(dds::DDSTypeSubscriber, "a2", 1, a->Id);
  registry->Add(again);
  EXPECT_EQ(registry->Get(a->Id), again);

  registry->Remove(a->Id);
  // Removing an id that is already gone has no effect, and b stays registered.
  registry->Remove(a->Id);
  EXPECT_EQ(registry->Get(a->Id), nullptr);
  EXPECT_EQ(registry->Get(b->Id), b);
}

// The process-wide registry is made once even when its first uses meet on several threads.
TEST(TopicTest, FirstUsesFromManyThreadsShareOneRegistry) {
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<dds::DDSTopic>> topics;
  for (int i = 0; i < kThreads; ++i) topics.push_back(dds::NewDDSTopic(dds::DDSTypeSubscriber, "t", 1));
  std::vector<std::jthread> threads;
  // The index is captured by value because the loop goes on changing i while the threads run.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { dds::GetTopic().Add(topics[i]); });
  // Destroying the jthreads joins them, so every Add has finished before the lookups.
  threads.clear();
  for (const auto& topic : topics) {
    EXPECT_EQ(dds::GetTopic().Get(topic->Id), topic);
    dds::GetTopic().Remove(topic->Id);
  }
}

}  // namespace
