// The parser's arena and its guard: each bound ends the parse with its own failure,
// an assertion inside gumbo ends only the parse, on the thread that ran it, and the
// program's own SIGABRT disposition holds everywhere else.
#include "html/gumboarena.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"

namespace {

using vellix::GumboArena;
using vellix::threadCpuTime;
using Failure = GumboArena::Failure;
using namespace std::chrono_literals;

// gumbo fails an assertion of its own on this markup.
constexpr std::string_view kTripsAssertion = "<table><svg><foreignObject><![CDATA[x]]>m";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Failure parseFailure(GumboArena& arena, std::string_view html,
                     std::chrono::nanoseconds cpu = std::chrono::seconds(10)) {
  const GumboOutput* out = arena.parse(html.data(), html.size(), threadCpuTime() + cpu);
  const Failure f = out == nullptr ? arena.failure() : Failure::kNone;
  EXPECT_EQ(out == nullptr, f != Failure::kNone);
  arena.releaseAll();
  return f;
}

TEST(GumboArena, EachBoundEndsTheParseWithItsOwnFailure) {
  const std::string deep = repeat("<div>", 200000);
  const std::string many = repeat("<p class=x>", 100000);
  struct {
    const char* name;
    std::string html;
    std::size_t maxBytes;
    std::chrono::nanoseconds cpu;
    Failure want;
  } cases[] = {
      {"plain page", "<div class=a><a href=1>x</a></div>", 1 << 20, 10s, Failure::kNone},
      {"memory", many, 4 << 20, 10s, Failure::kTooLarge},
      {"time", deep, 1u << 30, 300ms, Failure::kTooSlow},
      {"assertion", std::string(kTripsAssertion), 1 << 20, 10s, Failure::kParserFault},
      {"one block over the bound", "<p title=" + repeat("x", 1 << 20) + ">", 1 << 20, 10s,
       Failure::kTooLarge},
  };
  for (const auto& c : cases) {
    GumboArena arena(c.maxBytes);
    EXPECT_EQ(parseFailure(arena, c.html, c.cpu), c.want) << c.name;
    // The arena is whole again after an abandoned parse.
    EXPECT_EQ(parseFailure(arena, "<p>after</p>"), Failure::kNone) << c.name;
  }
}

TEST(GumboArena, BlocksAreReusedAndTheTreeSurvivesFrees) {
  // gumbo frees and reallocates its buffers as a long text grows; the tree must hold
  // the whole text afterwards.
  GumboArena arena(64 << 20);
  const std::string text = repeat("abcdefgh", 100000);
  const std::string html = "<p>" + text + "</p>" + repeat("<i>x</i>", 5000);
  const GumboOutput* out = arena.parse(html.data(), html.size(), threadCpuTime() + 10s);
  ASSERT_NE(out, nullptr);
  const GumboNode* body = static_cast<const GumboNode*>(out->root->v.element.children.data[1]);
  const GumboNode* p = static_cast<const GumboNode*>(body->v.element.children.data[0]);
  const GumboNode* t = static_cast<const GumboNode*>(p->v.element.children.data[0]);
  EXPECT_EQ(std::string(t->v.text.text), text);
  EXPECT_EQ(body->v.element.children.length, 5001u);
}

struct sigaction currentAbortAction() {
  struct sigaction now{};
  sigaction(SIGABRT, nullptr, &now);
  return now;
}

void programHandler(int) { _exit(42); }

TEST(ParseGuard, LeavesTheProgramsDispositionAsItWas) {
  struct sigaction mine{};
  mine.sa_handler = programHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction before{};
  ASSERT_EQ(sigaction(SIGABRT, &mine, &before), 0);
  GumboArena arena(1 << 20);
  EXPECT_EQ(parseFailure(arena, kTripsAssertion), Failure::kParserFault);
  EXPECT_EQ(parseFailure(arena, "<p>fine</p>"), Failure::kNone);
  EXPECT_EQ(currentAbortAction().sa_handler, programHandler);
  sigaction(SIGABRT, &before, nullptr);
  EXPECT_EQ(currentAbortAction().sa_handler, before.sa_handler);
}

TEST(ParseGuard, ParsesOnManyThreadsAtOnceEachEndOnlyTheirOwn) {
  const auto before = currentAbortAction();
  testing::internal::CaptureStderr();  // the C library's reports, where it prints them
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      GumboArena arena(1 << 20);
      for (int i = 0; i < 200; ++i) {
        const bool trip = (i + t) % 2 == 0;
        const Failure f = parseFailure(arena, trip ? kTripsAssertion : "<b>x</b>");
        if (f != (trip ? Failure::kParserFault : Failure::kNone)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(currentAbortAction().sa_handler, before.sa_handler);
}

// While one thread parses, an abort on another ends the process as always: the download
// tasks' and libcurl's threads keep the default disposition.
TEST(ParseGuardDeathTest, AnAbortOnAnotherThreadDuringAParseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> parsing{false};
        std::thread parser([&parsing] {
          GumboArena arena(1u << 30);
          const std::string deep = repeat("<div>", 200000);
          parsing = true;
          (void)arena.parse(deep.data(), deep.size(), threadCpuTime() + 20s);
        });
        while (!parsing) std::this_thread::yield();
        std::this_thread::sleep_for(100ms);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST(ParseGuardDeathTest, AnAbortOutsideAParseReachesTheProgramsHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGABRT, programHandler);
        GumboArena arena(1 << 20);
        (void)parseFailure(arena, kTripsAssertion);
        std::abort();
      },
      testing::ExitedWithCode(42), "");
}

// With glibc the program supplies the assertion function, which ends the parse before
// anything is printed; elsewhere the C library prints its report, then aborts.
TEST(ParseGuard, WhatTheCLibraryPrintsForAnAssertion) {
  GumboArena arena(1 << 20);
  testing::internal::CaptureStderr();
  const Failure f = parseFailure(arena, kTripsAssertion);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f, Failure::kParserFault);
#if VELLIX_GLIBC
  EXPECT_EQ(printed, "");
#else
  EXPECT_NE(printed.find("ssertion"), std::string::npos) << printed;
#endif
}

}  // namespace
