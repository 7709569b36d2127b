#include "lock/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace qm::lock {
namespace {

namespace fs = std::filesystem;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-lock-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs tryLockProcess in a child process (a lock belongs to its process);
  // returns the failure kind as the exit code, 0 on success; with hold the
  // child keeps the lock until killed and the pid is returned via *pid.
  int inChild(const std::string& dir, const std::string& name, pid_t* holder = nullptr) {
    int ready[2];
    if (holder && pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      LockFailure f = LockFailure::None;
      base::Error e = tryLockProcess(dir, name, &f);
      if (holder) {
        (void)!write(ready[1], "x", 1);
        if (!e) pause();
      }
      _exit(int(f));
    }
    if (holder) {
      char c;
      (void)!read(ready[0], &c, 1);
      close(ready[0]);
      close(ready[1]);
      *holder = pid;
      return 0;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string root_;
};

TEST_F(LockTest, SecondHolderIsRefusedUntilTheFirstEnds) {
  const std::string dir = root_ + "/a/b/quillmarrow";
  pid_t holder = 0;
  inChild(dir, "qm-docdb-query_7", &holder);
  struct stat st;
  ASSERT_EQ(stat((dir + "/qm-docdb-query_7").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(inChild(dir, "qm-docdb-query_7"), int(LockFailure::Lock));  // held
  EXPECT_EQ(inChild(dir, "qm-docdb-query_8"), 0);                      // another host id
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(inChild(dir, "qm-docdb-query_7"), 0);  // a killed holder leaves no lock behind
}

TEST_F(LockTest, LockHeldByAnotherProgramIsSeen) {
  const std::string dir = root_ + "/l";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  int fd = open((dir + "/n_1").c_str(), O_RDONLY | O_CREAT, 0400);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(inChild(dir, "n_1"), int(LockFailure::Lock));
  close(fd);
  EXPECT_EQ(inChild(dir, "n_1"), 0);
}

// The descriptor is opened read-only: a second start of an agent that is not
// root reopens its own 0400 file.
TEST_F(LockTest, ExistingReadOnlyFileIsReused) {
  const std::string dir = root_ + "/l";
  EXPECT_EQ(inChild(dir, "n_1"), 0);
  EXPECT_EQ(inChild(dir, "n_1"), 0);
}

TEST_F(LockTest, UnsafeDirectoriesAreRefusedAndNothingIsCreated) {
  const std::string target = root_ + "/target";
  struct Case {
    const char* what;
    std::function<std::string()> make;  // returns the lock directory
    LockFailure want;
  };
  const std::vector<Case> cases = {
      {"writable by others, with a planted symlink",
       [&] {
         std::string d = root_ + "/shared";
         mkdir(d.c_str(), 0777);
         chmod(d.c_str(), 01777);
         symlink(target.c_str(), (d + "/n_1").c_str());
         return d;
       },
       LockFailure::UnsafeDirectory},
      {"writable by the group",
       [&] {
         std::string d = root_ + "/grp";
         mkdir(d.c_str(), 0775);
         chmod(d.c_str(), 0775);
         return d;
       },
       LockFailure::UnsafeDirectory},
      {"the directory is a symlink",
       [&] {
         std::string real = root_ + "/real";
         mkdir(real.c_str(), 0755);
         std::string d = root_ + "/link";
         symlink(real.c_str(), d.c_str());
         return d;
       },
       LockFailure::UnsafeDirectory},
      {"owned by another user",
       [&] {
         std::string d = root_ + "/other";
         mkdir(d.c_str(), 0755);
         if (chown(d.c_str(), 65534, 65534) != 0) return std::string();
         return d;
       },
       LockFailure::UnsafeDirectory},
      {"a file where the directory should be",
       [&] {
         std::string d = root_ + "/file";
         close(open(d.c_str(), O_CREAT | O_WRONLY, 0644));
         return d + "/sub";
       },
       LockFailure::Directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = c.make();
    if (dir.empty()) continue;  // chown needs root
    EXPECT_EQ(inChild(dir, "n_1"), int(c.want));
    EXPECT_FALSE(fs::exists(target));
  }
}

// A symlink planted in a safe directory (by its owner) is not followed either.
TEST_F(LockTest, SymlinkInPlaceOfTheFileIsNotFollowed) {
  const std::string dir = root_ + "/l";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string target = root_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), (dir + "/n_1").c_str()), 0);
  EXPECT_EQ(inChild(dir, "n_1"), int(LockFailure::Lock));
  EXPECT_FALSE(fs::exists(target));
}

TEST(Supervisor, FlagFromTheEnvironment) {
  // IsSupervisorChild reads the environment once: check in fresh children.
  for (const auto& [value, want] : std::vector<std::pair<const char*, bool>>{{nullptr, false}, {"", false}, {"1", true}}) {
    pid_t pid = fork();
    if (pid == 0) {
      if (value) setenv("__QM_SUPERVISOR", value, 1);
      else unsetenv("__QM_SUPERVISOR");
      _exit(IsSupervisorChild() ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), want ? 1 : 0) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace qm::lock
