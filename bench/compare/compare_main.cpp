// The comparison program: runs every registered group (or those whose
// name contains one of the command-line words) and prints one table.
//
//   zor_compare [--rounds N] [--min-time SECONDS] [GROUP-OR-CASE ...]
//
// Each side of a case is first calibrated to a number of calls that lasts
// at least --min-time; then the two sides are timed alternately, --rounds
// times each (ours first in even rounds, the peer first in odd ones), and
// the table shows the median speed of each side and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "bench/compare/compare.h"
#include "frame/cpu.h"

extern "C" void openblas_set_num_threads(int);

namespace zor::compare {
namespace {

std::map<std::string, Factory>& Groups() {
  static std::map<std::string, Factory> groups;
  return groups;
}

using Clock = std::chrono::steady_clock;

double SecondsPerCall(const std::function<void()>& f, long calls) {
  const auto start = Clock::now();
  for (long i = 0; i < calls; ++i) f();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  return elapsed.count() / static_cast<double>(calls);
}

long Calibrate(const std::function<void()>& f, double min_time) {
  f();  // warm the caches and any lazy set-up
  long calls = 1;
  for (;;) {
    const double total = SecondsPerCall(f, calls) * static_cast<double>(calls);
    if (total >= min_time || calls > (1L << 40)) return calls;
    const double grow = total > 0 ? 1.4 * min_time / total : 10.0;
    calls =
        std::max(calls + 1, static_cast<long>(calls * std::min(grow, 10.0)));
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string Processor() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown processor";
}

const char* IsaName(cpu::Isa isa) {
  switch (isa) {
    case cpu::Isa::kAvx512: return "AVX-512";
    case cpu::Isa::kAvx2: return "AVX2";
    case cpu::Isa::kBaseline: return "baseline vectors";
    default: return "plain loops";
  }
}

bool Selected(const std::string& group, const std::string& name,
              const std::vector<std::string>& words) {
  if (words.empty()) return true;
  for (const auto& w : words) {
    if (group.find(w) != std::string::npos ||
        name.find(w) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

Registrar::Registrar(const char* group, Factory factory) {
  Groups()[group] = factory;
}

void WithPlainLoops(const std::function<void()>& f) {
  const cpu::Isa previous = cpu::SetForTesting(cpu::Isa::kPlain);
  f();
  cpu::SetForTesting(previous);
}

}  // namespace zor::compare

int main(int argc, char** argv) {
  using namespace zor::compare;
  int rounds = 7;
  double min_time = 0.1;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--min-time") && i + 1 < argc) {
      min_time = std::atof(argv[++i]);
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr,
                   "usage: %s [--rounds N] [--min-time SECONDS] [WORD ...]\n",
                   argv[0]);
      return 2;
    } else {
      words.emplace_back(argv[i]);
    }
  }

  // ZOR_COMPARE_ISA holds our side to one instruction set (plain,
  // baseline, avx2, avx512), through the library's test hook; a set the
  // processor lacks falls back to the plain loops.
  if (const char* isa = std::getenv("ZOR_COMPARE_ISA")) {
    const struct {
      const char* name;
      zor::cpu::Isa isa;
    } sets[] = {{"plain", zor::cpu::Isa::kPlain},
                {"baseline", zor::cpu::Isa::kBaseline},
                {"avx2", zor::cpu::Isa::kAvx2},
                {"avx512", zor::cpu::Isa::kAvx512}};
    for (const auto& set : sets) {
      if (!std::strcmp(isa, set.name)) zor::cpu::SetForTesting(set.isa);
    }
  }

  // Single thread on both sides: the library starts none.
  openblas_set_num_threads(1);
  cv::setNumThreads(1);

  std::printf("Processor: %s; our vector path: %s\n", Processor().c_str(),
              IsaName(zor::cpu::Chosen()));
  std::printf(
      "Medians of %d alternating rounds of at least %.2f s a side; "
      "ratio = our speed / peer speed.\n\n",
      rounds, min_time);
  std::printf(
      "| case | peer | ours | peer | unit/s | ratio | to reach | bits as plain "
      "loops |\n");
  std::printf("|---|---|---:|---:|---|---:|---|---|\n");
  std::fflush(stdout);

  int below = 0, inexact = 0;
  for (const auto& [group, factory] : Groups()) {
    bool any = words.empty();
    for (const auto& w : words) any = any || group.find(w) != std::string::npos;
    std::vector<Case> cases = factory();
    for (Case& c : cases) {
      if (!any && !Selected(group, c.name, words)) continue;
      const long ours_calls = Calibrate(c.ours, min_time);
      const long peer_calls = Calibrate(c.theirs, min_time);
      std::vector<double> ours, peer;
      for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
          ours.push_back(SecondsPerCall(c.ours, ours_calls));
          peer.push_back(SecondsPerCall(c.theirs, peer_calls));
        } else {
          peer.push_back(SecondsPerCall(c.theirs, peer_calls));
          ours.push_back(SecondsPerCall(c.ours, ours_calls));
        }
      }
      const double ours_speed = c.work / Median(ours);
      const double peer_speed = c.work / Median(peer);
      const double ratio = ours_speed / peer_speed;
      char target[32] = "report";
      if (c.target > 0) {
        const bool met = ratio >= c.target;
        below += !met;
        std::snprintf(target, sizeof target, "%s %.2f", met ? ">=" : "BELOW",
                      c.target);
      }
      const char* exact = "-";
      if (c.exact) {
        const bool same = c.exact();
        inexact += !same;
        exact = same ? "yes" : "NO";
      }
      std::printf("| %s | %s | %.4g | %.4g | %s | %.2f | %s | %s |\n",
                  c.name.c_str(), c.peer.c_str(), ours_speed, peer_speed,
                  c.unit.c_str(), ratio, target, exact);
      std::fflush(stdout);
    }
  }
  std::printf(
      "\n%d case(s) below their ratio, %d case(s) not bit-identical "
      "to the plain loops.\n",
      below, inexact);
  return inexact ? 1 : 0;
}
