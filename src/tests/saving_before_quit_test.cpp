// The mark of a program that stays to save a message: another process sees it exactly while the
// marking process lives, however that process ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/saving_before_quit.hpp"
#include "tests/scratch_dir.hpp"

namespace velmora::desktop {
namespace {

TEST(SavingBeforeQuit, SeenByAnotherProcessWhileTheMarkingOneLives) {
  testing::ScratchDir scratch;
  const std::string dir = scratch.dir.string();
  EXPECT_FALSE(earlierProgramSavingBeforeQuit(dir));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char ok = markSavingBeforeQuit(dir) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_TRUE(earlierProgramSavingBeforeQuit(dir));

  // A program killed outright leaves no mark behind.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(earlierProgramSavingBeforeQuit(dir));
}

// Someone at the window kept writing: the program no longer quits once the message is saved, so a
// new start must no longer be told that it will.
TEST(SavingBeforeQuit, GivenUpWhenTheWaitEndsWithoutAQuit) {
  testing::ScratchDir scratch;
  const std::string dir = scratch.dir.string();
  int ready[2];
  int proceed[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(proceed), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char step = markSavingBeforeQuit(dir) ? 'y' : 'n';
    (void)!::write(ready[1], &step, 1);
    (void)!::read(proceed[0], &step, 1);
    unmarkSavingBeforeQuit();
    (void)!::write(ready[1], &step, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(proceed[0]);
  char step = 0;
  ASSERT_EQ(::read(ready[0], &step, 1), 1);
  EXPECT_EQ(step, 'y');
  EXPECT_TRUE(earlierProgramSavingBeforeQuit(dir));
  ASSERT_EQ(::write(proceed[1], "u", 1), 1);
  ASSERT_EQ(::read(ready[0], &step, 1), 1);
  EXPECT_FALSE(earlierProgramSavingBeforeQuit(dir)) << "the living program still said it was saving";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(proceed[1]);
}

}  // namespace
}  // namespace velmora::desktop
