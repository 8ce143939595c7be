// The log's own sinks: the asynchronous writer keeps every line it takes and its order, holds debug
// lines only briefly and lets nothing at info or above wait, and drops what a full queue cannot
// take with a mark saying how much; the fan-out of a module logger takes sinks while
// other threads log through it; a redirect takes every module logger and gives it back.
#include "base/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

// A pipe whose read end never blocks: what is there now, and nothing else.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }
  std::string read_now() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

std::shared_ptr<spdlog::logger> logger_on(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
  logger->set_pattern("%l %v");
  logger->set_level(spdlog::level::trace);
  return logger;
}

// What the pipe holds once it holds `want` (or after a generous deadline).
std::string read_until(Pipe& pipe, std::string_view want) {
  std::string got;
  for (int i = 0; i < 10000 && got.find(want) == std::string::npos; ++i) {
    got += pipe.read_now();
    if (got.find(want) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

AsyncLogSink::Options held_for(std::chrono::milliseconds delay) {
  AsyncLogSink::Options options;
  options.delay = delay;
  return options;
}

TEST(AsyncLogSink, DebugLinesWaitBrieflyAndAnInfoLineTakesThemAlongInOrder) {
  Pipe pipe;
  auto sink = std::make_shared<AsyncLogSink>(pipe.write_end(), held_for(std::chrono::hours(1)));
  auto logger = logger_on(sink);
  logger->debug("one");
  logger->debug("two");
  EXPECT_EQ(pipe.read_now(), "");
  logger->info("three");
  EXPECT_EQ(read_until(pipe, "three\n"), "debug one\ndebug two\ninfo three\n");
  logger->error("four");
  EXPECT_EQ(read_until(pipe, "four\n"), "error four\n");
}

TEST(AsyncLogSink, QueuedLinesReachTheDescriptorByThemselvesAndAtTheEnd) {
  Pipe pipe;
  {
    auto sink = std::make_shared<AsyncLogSink>(pipe.write_end(), held_for(std::chrono::milliseconds(1)));
    auto logger = logger_on(sink);
    logger->debug("soon");
    EXPECT_EQ(read_until(pipe, "soon\n"), "debug soon\n");
    auto held = std::make_shared<AsyncLogSink>(pipe.write_end(), held_for(std::chrono::hours(1)));
    logger_on(held)->debug("last");
  }
  EXPECT_EQ(pipe.read_now(), "debug last\n");
}

TEST(AsyncLogSink, EachLineKeepsThePatternItWasLoggedUnder) {
  Pipe a, b;
  auto first = logger_on(std::make_shared<AsyncLogSink>(a.write_end(), held_for(std::chrono::hours(1))));
  auto second = logger_on(std::make_shared<AsyncLogSink>(b.write_end(), held_for(std::chrono::hours(1))));
  second->set_pattern("[%v]");
  first->debug("one");
  second->debug("two");
  first->debug("three");
  first->set_pattern("%v!");
  first->debug("four");
  std::thread([&first] { first->debug("five"); }).join();
  second->debug("six");
  first->flush();
  second->flush();
  EXPECT_EQ(a.read_now(), "debug one\ndebug three\nfour!\nfive!\n");
  EXPECT_EQ(b.read_now(), "[two]\n[six]\n");
}

TEST(AsyncLogSink, TheLevelTakesATerminalsColours) {
  Pipe pipe;
  AsyncLogSink::Options options;
  options.colour = true;
  auto logger = logger_on(std::make_shared<AsyncLogSink>(pipe.write_end(), options));
  logger->set_pattern("[%^%l%$] %v");
  logger->debug("one");
  logger->error("two");
  logger->flush();
  EXPECT_EQ(pipe.read_now(), "[\033[36mdebug\033[m] one\n[\033[31m\033[1merror\033[m] two\n");
}

TEST(AsyncLogSink, LinesFromManyThreadsAreEachWrittenWhole) {
  Pipe pipe;
  std::string all;
  {
    auto logger = logger_on(std::make_shared<AsyncLogSink>(pipe.write_end()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) logger->debug("thread {} line {}", t, i);
      });
    for (auto& thread : threads) thread.join();
    logger->flush();
    all = pipe.read_now();
  }
  std::istringstream lines(all);
  std::string line;
  std::vector<int> next(4, 0);
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "debug thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    ++count;
  }
  EXPECT_EQ(count, 800);
}

// A descriptor that takes nothing (a full pipe nobody reads) fills the queue; the lines past it are
// dropped without waiting, and each gap is marked in place with the number of lines it lost.
TEST(AsyncLogSink, AFullQueueDropsLinesAndSaysHowManyWhereTheyWent) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'f');
  std::size_t filled = 0;
  while (::write(fds[1], filler.data(), filler.size()) > 0) filled += filler.size();
  for (ssize_t n; (n = ::write(fds[1], filler.data(), 1)) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(fds[1], F_SETFL, 0);  // the writer's next write blocks

  AsyncLogSink::Options options;
  options.delay = std::chrono::milliseconds(0);
  options.queue_bytes = 2048;
  auto sink = std::make_shared<AsyncLogSink>(fds[1], options);
  auto logger = logger_on(sink);
  constexpr int kLines = 2000;
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) logger->info("line {}", i);
  });
  const bool returned = logging.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "logging waited for the descriptor";
  EXPECT_GT(sink->dropped(), 0U);

  std::string out;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
  });
  logging.wait();
  sink->flush();  // the queue has room again
  logger->info("line {}", kLines);
  const uint64_t dropped = sink->dropped();
  logger.reset();
  sink.reset();  // writes the rest
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  ASSERT_GE(out.size(), filled);
  std::istringstream lines(out.substr(filled));
  std::string line;
  int next = 0;
  uint64_t marked = 0;
  int marks = 0;
  uint64_t gap = 0;  // what the mark just read says went missing
  while (std::getline(lines, line)) {
    int i = -1;
    unsigned long long count = 0;
    if (std::sscanf(line.c_str(), "info line %d", &i) == 1) {
      EXPECT_EQ(static_cast<uint64_t>(i - next), gap) << "a gap of lines not marked as such at " << i;
      next = i + 1;
      gap = 0;
      continue;
    }
    ASSERT_EQ(std::sscanf(line.c_str(), "warning dropped %llu line", &count), 1) << line;
    EXPECT_EQ(gap, 0U) << "two marks in a row";
    gap = count;
    marked += count;
    ++marks;
  }
  EXPECT_EQ(next, kLines + 1);
  EXPECT_GE(marks, 1);
  EXPECT_EQ(marked, dropped);
}

TEST(FanOutSink, SinksComeAndGoWhileOthersLog) {
  std::ostringstream first_text;
  auto first = std::make_shared<spdlog::sinks::ostream_sink_mt>(first_text);
  auto fan_out = std::make_shared<FanOutSink>(std::vector<spdlog::sink_ptr>{first});
  auto logger = logger_on(fan_out);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) logger->debug("busy");
  });
  std::ostringstream second_text;
  auto second = std::make_shared<spdlog::sinks::ostream_sink_mt>(second_text);
  for (int i = 0; i < 100; ++i) {
    fan_out->add_sink(second);
    fan_out->remove_sink(second);
  }
  fan_out->add_sink(second);
  logger->info("both");
  stop = true;
  busy.join();
  EXPECT_NE(first_text.str().find("info both\n"), std::string::npos);
  EXPECT_NE(second_text.str().find("both\n"), std::string::npos);
}

std::shared_ptr<spdlog::sinks::ostream_sink_mt> named_lines_to(std::ostringstream& out) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n %v");
  return sink;
}

// A logger first used while a redirect lives is taken as well, and given the sinks it would have had
// without it; nested redirects unwind in order, each logger gets its own level back, and a sink
// listening to one logger hears it all along.
TEST(ModuleLogRedirect, TakesEveryModuleLoggerAndGivesEachItsOwnBack) {
  std::ostringstream home_text, outer_text, inner_text, listener_text;
  const auto previous_default = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("home", named_lines_to(home_text)));
  const auto before = named_logger("redirect_test::before");
  before->set_level(spdlog::level::info);
  const auto before_fan_out = std::dynamic_pointer_cast<FanOutSink>(before->sinks().front());
  ASSERT_NE(before_fan_out, nullptr);
  const auto listener = named_lines_to(listener_text);
  before_fan_out->add_sink(listener);
  {
    ModuleLogRedirect outer(named_lines_to(outer_text), spdlog::level::debug);
    const auto during = named_logger("redirect_test::during");
    during->set_level(spdlog::level::info);  // what a test's own capture of one module may do
    before->debug("one");
    during->info("two");
    {
      ModuleLogRedirect inner(named_lines_to(inner_text), spdlog::level::warn);
      before->info("below the inner level");
      during->warn("three");
    }
    during->debug("below the level set meanwhile");
    before->debug("four");
  }
  before->info("five");
  before->debug("below its own level");
  named_logger("redirect_test::during")->info("six");
  before_fan_out->remove_sink(listener);
  spdlog::set_default_logger(previous_default);
  EXPECT_EQ(outer_text.str(),
            "redirect_test::before one\nredirect_test::during two\nredirect_test::before four\n");
  EXPECT_EQ(inner_text.str(), "redirect_test::during three\n");
  EXPECT_EQ(listener_text.str(),
            "redirect_test::before one\nredirect_test::before four\nredirect_test::before five\n");
  // Making a module logger gives its sinks the process's pattern.
  const std::string home = home_text.str();
  EXPECT_EQ(std::count(home.begin(), home.end(), '\n'), 2) << home;
  EXPECT_NE(home.find("[redirect_test::before] [info] five\n"), std::string::npos) << home;
  EXPECT_NE(home.find("[redirect_test::during] [info] six\n"), std::string::npos) << home;
}

}  // namespace
}  // namespace corvane::base
