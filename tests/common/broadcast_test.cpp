#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/broadcast.hpp"

namespace zub::broadcast_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = RecvError::Kind;

// Everything the receiver holds now, ending at the first error (which is returned too).
std::vector<int> drain(BroadcastReceiver<int>& rx, RecvError* stop = nullptr) {
  std::vector<int> got;
  for (;;) {
    auto r = rx.try_receive();
    if (!r) {
      if (stop) *stop = r.error();
      return got;
    }
    got.push_back(*r);
  }
}

TEST(BroadcastTest, EveryReceiverGetsEveryValueInOrder) {
  BroadcastSender<int> tx(100);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  BroadcastSender<int> tx2 = tx;  // a second producer on the same channel
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx2.send(2), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  RecvError stop;
  EXPECT_EQ(drain(a, &stop), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(stop, RecvError{Kind::empty});
  EXPECT_EQ(drain(b), (std::vector<int>{1, 2, 3}));
}

TEST(BroadcastTest, ReceiverTakenLaterSeesOnlyLaterValues) {
  BroadcastSender<int> tx(100);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto early = tx.subscribe();
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(drain(early), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(late), std::vector<int>{2});
}

TEST(BroadcastTest, SendWithoutReceiversIsIgnored) {
  BroadcastSender<int> tx(100);
  {
    auto gone = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(5), 0u);
  auto rx = tx.subscribe();
  RecvError stop;
  EXPECT_TRUE(drain(rx, &stop).empty());
  EXPECT_EQ(stop, RecvError{Kind::empty});
}

TEST(BroadcastTest, LaggingReceiverLearnsHowManyItMissedAndGoesOn) {
  BroadcastSender<int> tx(100);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 100; ++i) tx.send(i);
  EXPECT_EQ(drain(fast).size(), 100u);
  // Exactly `capacity` behind is not yet lagging.
  auto first = slow.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0);

  std::vector<int> fast_got;
  for (int i = 100; i < 250; ++i) {
    tx.send(i);
    if (i % 50 == 0) {
      auto part = drain(fast);
      fast_got.insert(fast_got.end(), part.begin(), part.end());
    }
  }
  auto lag = slow.try_receive();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), (RecvError{Kind::lagged, 149}));  // 1..149 were overwritten
  std::vector<int> rest = drain(slow);
  ASSERT_EQ(rest.size(), 100u);
  EXPECT_EQ(rest.front(), 150);
  EXPECT_EQ(rest.back(), 249);
  auto part = drain(fast);
  fast_got.insert(fast_got.end(), part.begin(), part.end());
  EXPECT_EQ(fast_got.size(), 150u);  // a receiver that keeps up loses nothing
}

TEST(BroadcastTest, ClosedOnceEverySenderIsGoneAndTheRestReceived) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  std::optional<BroadcastSender<int>> copy = *tx;
  tx->send(1);
  tx.reset();
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(rx.try_receive().error(), RecvError{Kind::empty});  // one sender left
  copy->send(2);
  copy.reset();
  RecvError stop;
  EXPECT_EQ(drain(rx, &stop), std::vector<int>{2});
  EXPECT_EQ(stop, RecvError{Kind::closed});
}

TEST(BroadcastTest, ReceiveManyTakesWhatIsReadyUpToTheLimit) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 10);
  auto rx = tx->subscribe();
  std::vector<int> out = {-1};
  EXPECT_EQ(rx.try_receive_many(out, 10).error(), RecvError{Kind::empty});
  for (int i = 0; i < 5; ++i) tx->send(i);
  EXPECT_EQ(rx.try_receive_many(out, 3).value(), 3u);  // appended, at most the limit
  EXPECT_EQ(rx.try_receive_many(out, 10).value(), 2u);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3, 4}));

  for (int i = 5; i < 20; ++i) tx->send(i);  // 15 sent, 10 kept
  out.clear();
  EXPECT_EQ(rx.try_receive_many(out, 100).error(), (RecvError{Kind::lagged, 5}));
  EXPECT_TRUE(out.empty());
  tx.reset();
  EXPECT_EQ(rx.try_receive_many(out, 100).value(), 10u);  // what is kept, then closed
  EXPECT_EQ(out.front(), 10);
  EXPECT_EQ(rx.try_receive_many(out, 100).error(), RecvError{Kind::closed});
}

TEST(BroadcastTest, AwaitingReceiversGetValuesFromAnotherThread) {
  constexpr int kValues = 5000;
  constexpr std::size_t kReceivers = 4;
  BroadcastSender<int> tx(100);
  asio::io_context io;
  std::vector<std::vector<int>> got(kReceivers);
  std::vector<std::atomic<int>> counts(kReceivers);
  std::vector<BroadcastReceiver<int>> receivers;
  for (std::size_t i = 0; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
  for (std::size_t i = 0; i < kReceivers; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          for (;;) {
            if (i % 2 == 1) {  // every value ready at once
              std::vector<int> batch;
              auto r = co_await receivers[i].receive_many(batch, 100);
              if (!r) {
                EXPECT_EQ(r.error().kind, Kind::closed);
                co_return;
              }
              EXPECT_EQ(*r, batch.size());
              got[i].insert(got[i].end(), batch.begin(), batch.end());
              counts[i].fetch_add(static_cast<int>(batch.size()));
              continue;
            }
            auto r = co_await receivers[i].receive();
            if (!r) {
              EXPECT_EQ(r.error().kind, Kind::closed);  // the producer never runs 100 ahead
              co_return;
            }
            got[i].push_back(*r);
            counts[i].fetch_add(1);
          }
        },
        asio::detached);
  }
  std::thread producer([&, own = std::move(tx)]() mutable {
    for (int v = 0; v < kValues; ++v) {
      own.send(v);
      for (auto& c : counts) {
        while (v + 1 - c.load() > 50) std::this_thread::yield();
      }
    }
  });  // the channel closes when the producer's sender goes
  std::thread second_runner([&] { io.run(); });
  io.run();
  producer.join();
  second_runner.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), static_cast<std::size_t>(kValues));
    for (int v = 0; v < kValues; ++v) ASSERT_EQ(g[v], v);
  }
}

TEST(BroadcastTest, ValuesAreKeptOnlyForReceiversThatHaveNotTakenThem) {
  BroadcastSender<std::shared_ptr<int>> tx(10000);
  auto unread = tx.subscribe_unread();  // counts as a receiver, keeps nothing
  auto reader = tx.subscribe();
  std::vector<std::weak_ptr<int>> sent;
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto v = std::make_shared<int>(i);
      sent.push_back(v);
      EXPECT_EQ(tx.send(std::move(v)), tx.receiver_count());  // the unread one too
    }
  };
  auto alive = [&] { return std::count_if(sent.begin(), sent.end(), [](const auto& w) { return !w.expired(); }); };

  send(100);
  EXPECT_EQ(alive(), 100);  // kept for the reader
  std::vector<std::shared_ptr<int>> got;
  EXPECT_EQ(reader.try_receive_many(got, 60).value(), 60u);
  got.clear();
  EXPECT_EQ(alive(), 40);  // taken by every receiver that keeps values: let go
  EXPECT_EQ(reader.try_receive_many(got, 1000).value(), 40u);
  got.clear();
  EXPECT_EQ(alive(), 0);
  {
    auto late = tx.subscribe();
    send(10);
    EXPECT_EQ(reader.try_receive_many(got, 1000).value(), 10u);
    got.clear();
    EXPECT_EQ(alive(), 10);  // the late one has not taken them yet
    EXPECT_EQ(late.try_receive_many(got, 4).value(), 4u);
    got.clear();
    EXPECT_EQ(alive(), 6);
  }  // the last one that had not taken them leaves: let go at once
  EXPECT_EQ(alive(), 0);
  send(5);  // a receiver that keeps up loses nothing
  EXPECT_EQ(reader.try_receive_many(got, 1000).value(), 5u);
  got.clear();
  // The unread receiver finds it has lagged by everything sent since it subscribed.
  EXPECT_EQ(unread.try_receive().error(), (RecvError{Kind::lagged, 115}));
  EXPECT_EQ(alive(), 0);
}

TEST(BroadcastTest, CancelledReceiveCanBeAwaitedAgain) {
  using namespace asio::experimental::awaitable_operators;
  BroadcastSender<std::string> tx(100);
  auto rx = tx.subscribe();
  asio::io_context io;
  bool timer_won = false;
  std::optional<std::string> value;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 20ms);
        auto first = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
        timer_won = first.index() == 1;
        asio::steady_timer later(io, 20ms);
        co_await later.async_wait(asio::use_awaitable);
        tx.send("hello");
        auto r = co_await rx.receive();
        if (r) value = *r;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(value, std::optional<std::string>("hello"));
}

// A wake-up may be notified and dropped after the io_context of its waits is gone (the last
// owner is then another thread: a sender, a signal, the reaper of exited processes).
TEST(BroadcastTest, AWakeUpOutlivesTheIoContextOfItsWaits) {
  auto wakeup = std::make_shared<broadcast_detail::Wakeup>();
  {
    asio::io_context io;
    int woken = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          woken += co_await wakeup->wait() ? 1 : 0;
          woken += co_await wakeup->wait() ? 1 : 0;  // a notification while nobody waits is kept
        },
        asio::detached);
    io.poll();
    wakeup->notify();
    io.poll();
    wakeup->notify();
    io.run();
    EXPECT_EQ(woken, 2);
  }
  wakeup->notify();
  wakeup.reset();
}

// Receivers, their io_contexts and their threads may go the moment their receives end, while
// the send that woke them still wakes the others: the sender then holds nothing of those
// io_contexts.
TEST(BroadcastTest, AReceiversIoContextMayGoTheMomentItsReceiveEnds) {
  constexpr int kReceivers = 24;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    BroadcastSender<int> tx(4);
    std::atomic<int> started{0};
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReceivers; ++i) {
      threads.emplace_back([&, rx = tx.subscribe()]() mutable {
        auto io = std::make_unique<asio::io_context>();
        asio::co_spawn(
            *io,
            [&]() -> asio::awaitable<void> {
              ++started;
              auto r = co_await rx.receive();
              if (r && *r == round) ++got;
            },
            asio::detached);
        io->run();
        { auto gone = std::move(rx); }  // the receiver first, then its io_context
        io.reset();
      });
    }
    while (started < kReceivers) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);  // most of them wait by now
    EXPECT_EQ(tx.send(round), static_cast<std::size_t>(kReceivers));
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, kReceivers);
  }
}

}  // namespace zub::broadcast_test
