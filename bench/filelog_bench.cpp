// Lines per second into a log file: the file log handler, buffered and
// unbuffered, from 1 and 4 threads, beside fprintf + fflush of lines of the
// same shape to the same kind of file. Everything is written under a
// temporary directory that also serves as HOME.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "fileloghandler.h"
#include "logger.h"
#include "logrecord.h"
#include "osutils.h"
#include "steadyclock.h"

namespace {

// Measures log writing throughput along three paths: records handed straight to a file handler,
// plain fprintf with a flush per line, and whole calls through a logger. main makes a temporary
// directory and stores it in g_dir before any benchmark runs, since each one builds its file path
// from it. In the threaded benchmarks, thread 0 creates the shared handler or stream before its
// loop and releases it afterwards. This relies on Google Benchmark holding the threads at the
// start and end of the timed loop.
std::string g_dir;  // with a trailing '/'

const std::string kFiller(64, 'x');

// Two records per thread, written in turn so that none repeats the last.
struct ThreadRecords {
  explicit ThreadRecords(int thread) {
    for (int i = 0; i < 2; ++i) {
      records[i].time = qv::SystemClockTicks();
      records[i].file = "/src/sparsedevices/sparsedevice/source/sparsedevice.cpp";
      records[i].function = "SparseDevice::Update";
      records[i].line = 120 + i;
      records[i].level = LOG_LEVEL_INFO;
      records[i].message = "thread " + std::to_string(thread) + " record " + std::to_string(i) + " " + kFiller;
    }
  }
  qv::LogRecord records[2];
};

std::shared_ptr<qv::FileLogHandler> g_handler;
qv::Logger* g_owner = nullptr;

void BM_FileHandler(benchmark::State& state) {
  // The registered argument selects the mode: 1 writes buffered.log, 0 writes unbuffered.log.
  const bool buffered = state.range(0) != 0;
  const std::string path = g_dir + (buffered ? "buffered.log" : "unbuffered.log");
  if (state.thread_index() == 0) {
    g_owner = new qv::Logger(false);
    g_handler = std::make_shared<qv::FileLogHandler>(g_owner);
    g_handler->SetLogFilePath(path);
    g_handler->SetBuffering(buffered);
    // 2^50 bytes is far more than a run writes, so the size limit does not come into play while
    // timing.
    g_handler->SetMaxLogFileSize(uint64_t{1} << 50);
    qv::LogRecord opening;
    opening.file = nullptr;
    // One record goes out before the loop, so whatever the handler does only on its first write is
    // not timed.
    g_handler->Write(opening);
  }
  ThreadRecords mine(state.thread_index());
  int i = 0;
  for (auto _ : state) {
    g_handler->Write(mine.records[i]);
    // Flips between 0 and 1, so consecutive writes by one thread use different messages.
    i ^= 1;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The handler was built with a raw pointer to the logger, so it is released before the logger
    // is deleted.
    g_handler.reset();
    delete g_owner;
    g_owner = nullptr;
    qv::RemoveFile(path);
  }
}
BENCHMARK(BM_FileHandler)->ArgName("buffered")->Arg(1)->Arg(0)->Threads(1)->Threads(4)->UseRealTime();

FILE* g_plain = nullptr;

void BM_FprintfFflush(benchmark::State& state) {
  const std::string path = g_dir + "plain.log";
  if (state.thread_index() == 0) g_plain = std::fopen(path.c_str(), "a");
  const std::string thread = "worker" + std::to_string(state.thread_index());
  ThreadRecords mine(state.thread_index());
  int i = 0;
  for (auto _ : state) {
    const qv::LogRecord& record = mine.records[i];
    // Time and program name are fixed strings, so this baseline pays nothing for reading or
    // formatting a clock.
    std::fprintf(g_plain, "%s <%s~%s> I [%s:%d] %s\n", "123456.789", "bench_filelog_bench", thread.c_str(),
                 "sparsedevice.cpp", record.line, record.message.c_str());
    std::fflush(g_plain);
    i ^= 1;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::fclose(g_plain);
    g_plain = nullptr;
    qv::RemoveFile(path);
  }
}
BENCHMARK(BM_FprintfFflush)->Threads(1)->Threads(4)->UseRealTime();

// A whole log call through the logger into a buffered file handler.
void BM_LogCallToBufferedFile(benchmark::State& state) {
  const std::string path = g_dir + "logger.log";
  qv::Logger logger(false);
  auto handler = std::make_shared<qv::FileLogHandler>(&logger);
  handler->SetLogFilePath(path);
  handler->SetMaxLogFileSize(uint64_t{1} << 50);
  logger.AddLogHandler(handler);
  int i = 0;
  for (auto _ : state) {
    logger.LogMessage(false, "", __FILE__, __LINE__, "Bench::Run", LOG_LEVEL_INFO, "record %d %s", i++,
                      kFiller.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  logger.RemoveLogHandler(handler.get());
  handler.reset();
  qv::RemoveFile(path);
}
BENCHMARK(BM_LogCallToBufferedFile);

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/qvbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = std::string(pattern) + "/";
  ::setenv("HOME", pattern, 1);
  ::unsetenv("USERPROFILE");
  // Comes after the HOME change, so that values cached from the earlier environment are dropped.
  qv::ResetOsUtilsCachesForTesting();
  qv::SetThreadName("bench");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::ostringstream report;
  qv::RemoveRecursively(pattern, report);
  return 0;
}
