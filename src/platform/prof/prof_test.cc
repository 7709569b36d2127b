/*
 * Records short profiles of the test process itself, parses option texts, and runs the upload loop
 * against a function that only notes its calls. Parsing and single recordings are checked directly
 * through the returned value and error. The loop runs on a jthread and reports through two
 * channels, one for its uploads and one for the error it returned, so the test waits for events
 * and for the join instead of sleeping.
 */
#include "prof/prof.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/format.h"
#include "base/task.h"

namespace qm::prof {
namespace {

TEST(Prof, SpecForms) {
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {"cpu/30s", ""},
      {"heap/1m", ""},
      {"threads/500ms", ""},
      {"threadcreate/1s", ""},
      {"block/1s", ""},
      {"mutex/1s", ""},
      {"cpu/abc", "prof: bad duration in option 'cpu/abc': "},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be above 0"},
      {"cpu/-5s", "prof: bad duration in option 'cpu/-5s': the interval must be above 0"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"cpu30s", "prof: option 'cpu30s' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
  };
  for (const auto& c : cases) {
    auto [s, err] = ParseProfiling(c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_GT(s.interval.ns, 0) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      // Only the first c.err.size() characters are compared, because what follows "cpu/abc': " is
      // the duration parser's own wording and isn't pinned here.
      EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err) << err.Text();
    }
  }
  EXPECT_EQ(ParseProfiling("cpu/30s").first.interval, 30 * base::Second);
  EXPECT_EQ(ParseProfiling("cpu/30s").first.type, "cpu");
}

TEST(Prof, BadSpecEndsTheLoopAtOnce) {
  int sent = 0;
  base::Error err = Profile([&](uint64_t, const std::string&, const std::string&, const std::string&) {
    sent++;
    return base::Error();
  }, 7, "qm-docdb-query", "cpu/0s");
  EXPECT_EQ(err.Text(), "prof: bad duration in option 'cpu/0s': the interval must be above 0");
  EXPECT_EQ(sent, 0);
}

// A CPU profile over a busy thread, in the profiler's binary format: a header
// of machine words 0, 3, 0, the sampling period, 0.
TEST(Prof, CpuProfileOfABusyProcess) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x * 31 + 7;
  });
  // Record blocks for the whole second, so the other thread burns processor time during all of it.
  auto [bytes, err] = Record("cpu", 1 * base::Second);
  // The thread is stopped and joined before the first ASSERT: a failed ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the process.
  stop = true;
  busy.join();
  ASSERT_FALSE(err) << err.Text();
  // Keeps the memcpy below within the recorded bytes.
  ASSERT_GE(bytes.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[3];
  std::memcpy(words, bytes.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  // The header's five words and a closing record of three make 64 bytes where a word has 8, so the
  // profile must be longer than that.
  EXPECT_GT(bytes.size(), 5 * sizeof(uintptr_t) + 3 * sizeof(uintptr_t)) << "no samples recorded";
}

TEST(Prof, SnapshotProfilesNameThreadsAndNothingElse) {
  // The marker enters the environment before either snapshot is taken; otherwise the search for it
  // below would prove nothing.
  setenv("QM_PROF_TEST_SECRET", "tok-should-not-appear", 1);
  auto [threads, err] = Record("threads", base::Millisecond);
  ASSERT_FALSE(err);
  EXPECT_EQ(threads.rfind("threads profile: ", 0), 0u) << threads;
  const std::string self = std::to_string(::syscall(SYS_gettid));
  // The line break before the id and the blank and quote after it keep 123 from matching inside
  // 41235.
  EXPECT_NE(threads.find("\n" + self + " \""), std::string::npos) << threads;
  auto [created, err2] = Record("threadcreate", base::Millisecond);
  ASSERT_FALSE(err2);
  EXPECT_NE(created.find(" created=+"), std::string::npos) << created;
  for (const std::string& p : {threads, created}) EXPECT_EQ(p.find("tok-should-not-appear"), std::string::npos);
  for (const char* t : {"block", "mutex"}) {
    auto [text, err3] = Record(t, base::Millisecond);
    ASSERT_FALSE(err3);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("not available"), std::string::npos) << text;
  }
}

TEST(Prof, HeapProfile) {
  auto [bytes, err] = Record("heap", 10 * base::Millisecond);
  ASSERT_FALSE(err) << err.Text();
  if (HaveHeapProfiler()) {
    EXPECT_EQ(bytes.rfind("heap profile: ", 0), 0u) << bytes.substr(0, 100);
  } else {
    EXPECT_NE(bytes.find("<malloc version="), std::string::npos) << bytes.substr(0, 200);
  }
  internal::StopHeapProfiler();
}

// The loop uploads one profile per interval, goes on after a failed upload,
// and never ends by itself; a stop request ends it in the middle of a long
// recording, with no error and without uploading the cut profile.
TEST(Prof, LoopUploadsEveryIntervalAndSurvivesFailures) {
  base::Chan<std::string> got(16);
  std::atomic<int> calls{0};
  base::Chan<base::Error> ended(1);
  auto upload = [got, &calls](uint64_t host, const std::string& program, const std::string& type,
                              const std::string& bytes) {
    got.TrySend(base::Sprintf("%d %s %s %t", host, program, type, !bytes.empty()));
    // The first call counts to 1 and fails, later ones succeed, so three received lines show that
    // the loop outlived the error.
    return ++calls == 1 ? base::Error("refused") : base::Error();
  };
  {
    // Leaving this block destroys the jthread, which requests a stop and then joins. The result is
    // therefore already in ended when it is read below, and the thread is gone before the locals
    // it refers to, even if an ASSERT returns early.
    std::jthread loop = base::Start([&](std::stop_token st) {
      ended.Send(Profile(upload, 7, "qm-docdb-query", "threads/100ms", st));
    });
    for (int i = 0; i < 3; i++) {
      auto [v, st] = got.RecvFor(5 * base::Second);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, "7 qm-docdb-query threads true");
    }
    // Has to come before the block ends, since the stop request there makes a result appear.
    EXPECT_FALSE(ended.TryRecv().first.has_value()) << "ended by itself";
  }
  auto [err, st] = ended.TryRecv();
  ASSERT_TRUE(err.has_value()) << "the loop's owner waited for it";
  EXPECT_FALSE(*err) << err->Text();

  // Stopped during an hour-long recording.
  const int before = calls;
  {
    // The stop request follows the start almost at once, so the join returns quickly only if the
    // request cuts the hour's pause short.
    std::jthread loop = base::Start([&](std::stop_token st) {
      ended.Send(Profile(upload, 7, "qm-docdb-query", "threads/1h", st));
    });
  }
  auto [err2, st2] = ended.TryRecv();
  ASSERT_TRUE(err2.has_value());
  EXPECT_FALSE(*err2) << err2->Text();
  // The thread is joined by now, so no upload can still be under way when the counter is compared.
  EXPECT_EQ(calls.load(), before) << "a cut profile is not uploaded";
}

}  // namespace
}  // namespace qm::prof
