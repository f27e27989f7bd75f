#include "zem/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace zem::log {

namespace detail {
std::atomic<bool> sink_installed{false};
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Trace)};
}  // namespace detail

namespace {
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
}  // namespace

const Field* Event::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

void install_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  if (sink) {
    current_sink = std::make_shared<const Sink>(std::move(sink));
    detail::sink_installed.store(true, std::memory_order_release);
  } else {
    current_sink.reset();
    detail::sink_installed.store(false, std::memory_order_release);
  }
}

void uninstall_sink() { install_sink(Sink{}); }

void set_max_level(Level level) {
  detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed)); }

void detail::dispatch(const Event& event) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  // The sink runs outside the lock so that it may itself install or emit.
  if (sink) {
    (*sink)(event);
  }
}

void CapturingSink::install() const {
  install_sink([state = state_](const Event& event) {
    std::lock_guard lock(state->mutex);
    state->events.push_back(event);
  });
}

std::vector<Event> CapturingSink::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<Event> CapturingSink::with_message(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Event> found;
  for (const Event& event : state_->events) {
    if (event.message == message) {
      found.push_back(event);
    }
  }
  return found;
}

void CapturingSink::clear() const {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

}  // namespace zem::log
