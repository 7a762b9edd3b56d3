#include "runtime/MemoryTrim.h"

#include <exception>
#include <thread>
#include <utility>

#include "platform/Process.h"
#include "runtime/Logger.h"

namespace {

std::chrono::milliseconds delayOf(float seconds) {
  return std::chrono::milliseconds(seconds > 0 ? static_cast<long long>(seconds * 1000) : 0);
}

// Whatever the source cannot tell counts as idle (it has logged why): without a login manager the
// trim runs after the delay alone.
bool idleLongEnough(platform::UserIdleSource& source) {
  std::int64_t idle = 0;
  if (source.idleMilliseconds(&idle) != 0) return true;
  return idle > MemoryTrim::kIdleBeforeTrimMs;
}

}  // namespace

MemoryTrim* MemoryTrim::getInstance() {
  // Built once, thread-safely, on first use; never destroyed, as its detached thread may outlive main.
  static MemoryTrim* const instance = new MemoryTrim(systemEnvironment());
  return instance;
}

MemoryTrim::Environment MemoryTrim::systemEnvironment() {
  Environment environment;
  environment.makeIdleSource = [] { return platform::makeLoginManagerIdleSource(); };
  environment.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  environment.trim = [] { platform::trimMemory(); };
  return environment;
}

MemoryTrim::MemoryTrim(Environment environment) : environment_(std::move(environment)) {}

MemoryTrim::Environment MemoryTrim::setEnvironment(Environment environment) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(environment_, environment);
  return environment;
}

int MemoryTrim::start(float delaySeconds) {
  if (running_.exchange(true)) return -1;
  try {
    Environment environment;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      environment = environment_;
    }
    std::thread([this, delaySeconds, environment = std::move(environment)] { run(delaySeconds, environment); })
        .detach();
  } catch (const std::exception& e) {
    running_ = false;
    LOG_ERROR("cannot start the memory trim: %s", e.what());
    return -1;
  }
  return 0;
}

void MemoryTrim::run(float delaySeconds, const Environment& environment) {
  try {
    environment.sleep(delayOf(delaySeconds));
    const std::unique_ptr<platform::UserIdleSource> source = environment.makeIdleSource();
    while (!idleLongEnough(*source)) environment.sleep(kPollInterval);
    environment.trim();
    environment.sleep(kPollInterval);
  } catch (const std::exception& e) {
    LOG_ERROR("memory trim failed: %s", e.what());
  } catch (...) {
    LOG_ERROR("memory trim failed");
  }
  // The last touch of this object: whoever waits for the end may destroy it from here on.
  running_ = false;
}
