// Helper child for cross-process tests. It performs its arguments in order:
//
//   --out TEXT / --err TEXT      write TEXT to standard output / error
//   --both-bytes N               write N bytes to each stream, interleaved
//                                in 4 KiB pieces (byte i is 'a' + i % 26 on
//                                output, 'A' + i % 26 on error)
//   --print-cwd                  write the working directory and "\n"
//   --print-env NAME             write "NAME=value\n" or "NAME unset\n"
//   --print-sid                  write "<session id> <pid>\n"
//   --sleep-ms N                 sleep N milliseconds
//   --raise SIGNAL               raise the signal (by number)
//   --exit CODE                  exit at once with CODE
//   --grandchild MS              fork a grandchild that keeps the standard
//                                streams open for MS milliseconds; write
//                                "grandchild <pid>\n"
//   --shm-dir DIR                directory of vanishing shared memory
//   --create-shm NAME SIZE TYPE  create a shared-memory block and keep it
//   --open-shm NAME SIZE TYPE    open an existing block and keep it
//   --write-shm TEXT             copy TEXT and a NUL into the last block
//   --print-shm                  write the last block's text and "\n"
//   --create-mutex NAME          create a named mutex and keep it open
//   --lock-mutex                 lock the last mutex (without limit)
//   --lock-file PATH             open PATH and lock it whole
//   --ready PATH                 create PATH: everything before is done
//   --wait-stdin                 block until standard input is closed
//
// A step that fails writes "failed: <step>" to standard error and exits
// with 2; an unknown argument exits with 64. Objects are closed at the end.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "namedobject.h"
#include "osutils.h"
#include "sharedmem.h"
#include "sharedmutex.h"

namespace {

[[noreturn]] void Fail(const std::string& step) {
  std::fprintf(stderr, "failed: %s\n", step.c_str());
  std::fflush(nullptr);
  std::exit(2);
}

void WriteAll(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void WriteBoth(size_t count) {
  constexpr size_t kPiece = 4096;
  std::string out, err;
  for (size_t done = 0; done < count; done += kPiece) {
    const size_t n = count - done < kPiece ? count - done : kPiece;
    out.clear();
    err.clear();
    for (size_t i = done; i < done + n; ++i) {
      out += static_cast<char>('a' + i % 26);
      err += static_cast<char>('A' + i % 26);
    }
    WriteAll(stdout, out);
    WriteAll(stderr, err);
  }
}

void WaitForStdinToClose() {
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::shared_ptr<qv::SharedMemory>> blocks;
  std::vector<std::unique_ptr<qv::SharedMutex>> mutexes;
  std::vector<FILE*> lockedFiles;
  auto next = [&](size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) Fail(args[i] + " needs an argument");
    return args[++i];
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    if (step == "--out") {
      WriteAll(stdout, next(i));
    } else if (step == "--err") {
      WriteAll(stderr, next(i));
    } else if (step == "--both-bytes") {
      WriteBoth(std::strtoul(next(i).c_str(), nullptr, 10));
    } else if (step == "--print-cwd") {
      WriteAll(stdout, qv::GetCurrentWorkingDirectory() + "\n");
    } else if (step == "--print-env") {
      const std::string& name = next(i);
      const char* value = std::getenv(name.c_str());
      WriteAll(stdout, value != nullptr ? name + "=" + value + "\n" : name + " unset\n");
    } else if (step == "--print-sid") {
      WriteAll(stdout, std::to_string(::getsid(0)) + " " + std::to_string(::getpid()) + "\n");
    } else if (step == "--sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(next(i).c_str())));
    } else if (step == "--raise") {
      std::fflush(nullptr);
      ::raise(std::atoi(next(i).c_str()));
    } else if (step == "--exit") {
      const int code = std::atoi(next(i).c_str());
      std::fflush(nullptr);
      std::exit(code);
    } else if (step == "--grandchild") {
      const long ms = std::atol(next(i).c_str());
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid < 0) Fail(step);
      if (pid == 0) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        ::_exit(0);
      }
      WriteAll(stdout, "grandchild " + std::to_string(pid) + "\n");
    } else if (step == "--shm-dir") {
      qv::SetSharedMemoryDirectoryForTesting(next(i));
    } else if (step == "--create-shm" || step == "--open-shm") {
      const std::string name = next(i);
      const uint64_t size = std::strtoull(next(i).c_str(), nullptr, 10);
      const uint32_t type = static_cast<uint32_t>(std::strtoul(next(i).c_str(), nullptr, 10));
      auto block = qv::SharedMemory::Make(name, size, type);
      if (!(step == "--create-shm" ? block->Create() : block->Open())) Fail(step);
      blocks.push_back(block);
    } else if (step == "--write-shm" || step == "--print-shm") {
      if (blocks.empty()) Fail(step);
      auto& block = blocks.back();
      char* view = static_cast<char*>(block->Attach(qv::SharedMemory::ReadWrite));
      if (view == nullptr) Fail(step);
      if (step == "--write-shm") {
        const std::string& text = next(i);
        if (text.size() + 1 > block->GetSize()) Fail(step);
        std::memcpy(view, text.c_str(), text.size() + 1);
      } else {
        WriteAll(stdout, std::string(view, ::strnlen(view, block->GetSize())) + "\n");
      }
      block->Detach();
    } else if (step == "--create-mutex") {
      mutexes.push_back(std::make_unique<qv::SharedMutex>(next(i)));
      if (!mutexes.back()->Create()) Fail(step);
    } else if (step == "--lock-mutex") {
      if (mutexes.empty() || !mutexes.back()->Lock()) Fail(step);
    } else if (step == "--lock-file") {
      FILE* file = qv::OpenSharedFile(next(i), "a+");
      if (file == nullptr || !qv::LockFile(file, INT64_MAX)) Fail(step);
      lockedFiles.push_back(file);
    } else if (step == "--ready") {
      FILE* ready = std::fopen(next(i).c_str(), "w");
      if (ready == nullptr) Fail(step);
      std::fclose(ready);
    } else if (step == "--wait-stdin") {
      WaitForStdinToClose();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", step.c_str());
      return 64;
    }
  }
  for (FILE* file : lockedFiles) std::fclose(file);
  return 0;
}
