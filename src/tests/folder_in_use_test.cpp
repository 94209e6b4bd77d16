// What a start says when another engine holds its mail folder: nothing while the folder is free,
// and one sentence that fits whether that engine's program is in use or still saving before it quits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/folder_in_use.hpp"
#include "app/saving_before_quit.hpp"
#include "tests/scratch_dir.hpp"

namespace velmora::desktop {
namespace {

// Another process holding the engine's lock, the saving mark, or both, until it is ended.
class OtherProcess {
 public:
  OtherProcess(const std::string& dir, bool engine, bool saving) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      bool ok = true;
      if (engine) {
        int fd = ::open((dir + "/engine.lock").c_str(), O_RDWR | O_CREAT, 0600);
        flock take{};
        take.l_type = F_WRLCK;
        take.l_whence = SEEK_SET;
        ok = fd >= 0 && ::fcntl(fd, F_SETLK, &take) == 0;
      }
      if (saving) ok = ok && markSavingBeforeQuit(dir);
      char said = ok ? 'y' : 'n';
      (void)!::write(ready[1], &said, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char said = 0;
    ok_ = ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
  }
  ~OtherProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(FolderInUse, OneSentenceForWhatTheOtherProgramIsDoing) {
  struct Case {
    const char* what;
    bool engine;
    bool saving;
    // With "DIR" and "PID" for the folder and the other process; empty for no sentence.
    std::string said;
  };
  const Case cases[] = {
      {"free", false, false, ""},
      {"in use", true, false,
       "The mail folder DIR is in use by another Brisel engine (process PID): quit that Brisel first, then start "
       "Brisel again."},
      {"still saving", true, true,
       "The mail folder DIR is in use by an earlier Brisel that is still saving a message and will quit once the "
       "server takes it: start Brisel again after that."},
      // Its engine gone, nothing holds the folder any more.
      {"saving mark alone", false, true, ""},
  };
  for (const Case& c : cases) {
    testing::ScratchDir scratch;
    const std::string dir = scratch.dir.string();
    OtherProcess other(dir, c.engine, c.saving);
    ASSERT_TRUE(other.ok()) << c.what;
    std::string expected = c.said;
    if (auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, dir);
    if (auto at = expected.find("PID"); at != std::string::npos) expected.replace(at, 3, std::to_string(other.pid()));
    EXPECT_EQ(folderInUseText(dir, "Brisel").value_or(""), expected) << c.what;
  }
}

TEST(FolderInUse, FreeOnceTheOtherEngineHasEnded) {
  testing::ScratchDir scratch;
  const std::string dir = scratch.dir.string();
  {
    OtherProcess other(dir, true, false);
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(folderInUseText(dir, "Brisel"));
  }
  EXPECT_FALSE(folderInUseText(dir, "Brisel"));
}

}  // namespace
}  // namespace velmora::desktop
