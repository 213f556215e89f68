// The frame: load and unload order, the module-state scope, scratch memory
// and the user-visible notice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "frame/lifecycle.h"
#include "frame/module_state.h"
#include "frame/notice.h"
#include "frame/scratch.h"

namespace zor::frame {
namespace {

using ::testing::ElementsAre;

std::vector<LifecycleEvent>* g_events = nullptr;
void RecordEvent(LifecycleEvent event) { g_events->push_back(event); }

// Unloads and reloads the library with an observer recording every step.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events = &events_;
    SetLifecycleObserverForTesting(&RecordEvent);
  }
  void TearDown() override {
    SetLifecycleObserverForTesting(nullptr);
    g_events = nullptr;
    Startup();  // leave the library loaded for the other tests
  }
  std::vector<LifecycleEvent> events_;
};

TEST_F(LifecycleTest, UnloadDestroysApplicationBeforeModuleState) {
  ASSERT_NE(LibraryModuleState(), nullptr);
  Shutdown();
  EXPECT_THAT(events_, ElementsAre(LifecycleEvent::kApplicationDestroyed,
                                   LifecycleEvent::kModuleStateDestroyed));
  EXPECT_EQ(LibraryModuleState(), nullptr);
  EXPECT_EQ(LibraryApplication(), nullptr);
  Shutdown();  // a second unload finds nothing to do
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(LifecycleTest, LoadBuildsModuleStateThenApplication) {
  Shutdown();
  events_.clear();
  ASSERT_TRUE(Startup());
  EXPECT_THAT(events_, ElementsAre(LifecycleEvent::kModuleStateBuilt,
                                   LifecycleEvent::kApplicationBuilt));
  ASSERT_NE(LibraryModuleState(), nullptr);
  EXPECT_TRUE(LibraryModuleState()->is_dll);
  EXPECT_EQ(LibraryModuleState()->framework_version, 0x0600u);
  ASSERT_NE(LibraryApplication(), nullptr);
  EXPECT_EQ(LibraryApplication()->app_name(), nullptr);
}

TEST_F(LifecycleTest, RefusedLoadTearsDownWhatWasBuilt) {
  Shutdown();
  events_.clear();
  FailNextStartupForTesting();
  EXPECT_FALSE(Startup());
  EXPECT_THAT(events_, ElementsAre(LifecycleEvent::kModuleStateBuilt,
                                   LifecycleEvent::kApplicationBuilt,
                                   LifecycleEvent::kApplicationDestroyed,
                                   LifecycleEvent::kModuleStateDestroyed));
  EXPECT_EQ(LibraryModuleState(), nullptr);
  EXPECT_EQ(LibraryApplication(), nullptr);
}

TEST(ModuleStateScopeTest, RestoresWhateverWasCurrentAndNests) {
  ModuleState host;
  ModuleState* const before = CurrentModuleState();
  SetCurrentModuleState(&host);
  {
    const ModuleStateScope outer;
    EXPECT_EQ(CurrentModuleState(), LibraryModuleState());
    {
      ModuleState other;
      SetCurrentModuleState(&other);
      {
        const ModuleStateScope inner;
        EXPECT_EQ(CurrentModuleState(), LibraryModuleState());
      }
      EXPECT_EQ(CurrentModuleState(), &other);
    }
  }
  EXPECT_EQ(CurrentModuleState(), &host);
  SetCurrentModuleState(before);
}

TEST(ModuleStateScopeTest, CurrentStateIsPerThread) {
  ModuleState host;
  SetCurrentModuleState(&host);
  ModuleState* seen_on_other_thread = &host;
  std::thread([&] {
    const ModuleStateScope scope;
    seen_on_other_thread = nullptr;
  }).join();
  std::thread([&] { seen_on_other_thread = CurrentModuleState(); }).join();
  EXPECT_EQ(seen_on_other_thread, nullptr);
  EXPECT_EQ(CurrentModuleState(), &host);
  SetCurrentModuleState(nullptr);
}

TEST(ScratchTest, SizesByCountTimesElementSizeAndRefusesOverflow) {
  ScratchArray<std::int32_t> ints(1000);
  ASSERT_TRUE(ints.ok());
  ints[999] = 7;  // the whole range is usable
  EXPECT_EQ(ints[999], 7);
  EXPECT_TRUE(ScratchArray<double>(0).ok());
  EXPECT_EQ(AllocateScratch(SIZE_MAX / 4, 8), nullptr);
}

TEST(ScratchTest, FailureHookFailsTheRequestAfterTheGivenCount) {
  FailScratchAfterForTesting(2);
  ScratchArray<double> first(4), second(4), third(4), fourth(4);
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(second.ok());
  EXPECT_FALSE(third.ok());
  EXPECT_TRUE(fourth.ok());  // the hook fires once
}

std::vector<std::string>* g_notices = nullptr;
bool g_notice_inside_scope = false;
void CaptureNotice(const char* text) {
  g_notices->push_back(text);
  g_notice_inside_scope = CurrentModuleState() == LibraryModuleState();
}

TEST(NoticeTest, ShowsInternalErrorThroughTheHook) {
  std::vector<std::string> notices;
  g_notices = &notices;
  const NoticeHook previous = SetNoticeHookForTesting(&CaptureNotice);
  {
    const ModuleStateScope scope;
    ShowInternalError();
  }
  SetNoticeHookForTesting(previous);
  EXPECT_THAT(notices, ElementsAre("Internal Error"));
  EXPECT_TRUE(g_notice_inside_scope);
}

TEST(NoticeTest, WritesOneLineToStandardErrorByDefault) {
  ::testing::internal::CaptureStderr();
  ShowInternalError();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Internal Error\n");
}

}  // namespace
}  // namespace zor::frame
