/*
 * Keeps the command table sorted by name and runs calls against it, in place or as tasks. A call
 * that is to be queued is moved into a job, which goes straight to the app or, for an asynchronous
 * binding with an order group, through that group's queue. Jobs refer to elements of the table, so
 * it must be complete before the first call is queued: a later add() can move them.
 */
#include "shell/dispatcher.h"

#include <algorithm>
#include <memory>

#include "shell/panic.h"

namespace kw::shell {

void Dispatcher::add(Binding b) {
  auto it = std::lower_bound(bindings_.begin(), bindings_.end(), b.name,
                             [](const Binding& x, std::string_view n) { return x.name < n; });
  // A binding with a name already present replaces the old one, so names stay unique and find()
  // has one match at most.
  if (it != bindings_.end() && it->name == b.name) {
    *it = std::move(b);
    return;
  }
  bindings_.insert(it, std::move(b));
}

const Binding* Dispatcher::find(std::string_view name) const {
  auto it = std::lower_bound(bindings_.begin(), bindings_.end(), name,
                             [](const Binding& x, std::string_view n) { return x.name < n; });
  return (it != bindings_.end() && it->name == name) ? &*it : nullptr;
}

std::vector<std::string_view> Dispatcher::names() const {
  std::vector<std::string_view> out;
  for (const auto& b : bindings_) out.push_back(b.name);
  return out;
}

namespace {

// Runs one binding; a failure escaping it is reported and answers the call.
void run_call(const Binding& b, AppHandle& app, Call& call) {
  CallContext ctx{app, b.name, call.payload};
  auto failure = run_guarded(app, b.name, [&] { b.run(ctx, call.responder); });
  // The operation may have answered before it failed; the failure is then not sent as a second
  // answer.
  if (failure && !call.responder.answered()) {
    call.responder.fail(fmt::format("command {} failed: {}", b.name, *failure));
  }
}

}  // namespace

bool Dispatcher::invoke(AppHandle& app, Call& call) const {
  const Binding* b = find(call.name);
  if (!b) return false;
  if (b->mode == Mode::Sync) {
    run_call(*b, app, call);
    return true;
  }
  queue_call(*b, app, call);
  return true;
}

bool Dispatcher::invoke_off_thread(AppHandle& app, Call& call) const {
  const Binding* b = find(call.name);
  if (!b) return false;
  queue_call(*b, app, call);
  return true;
}

void Dispatcher::queue_call(const Binding& b, AppHandle& app, Call& call) const {
  // The job can outlive the caller's Call, so the contents move into storage shared by the copies
  // std::function makes.
  auto moved = std::make_shared<Call>(std::move(call));
  auto job = [&b, &app, moved] { run_call(b, app, *moved); };
  // A Sync binding gets here only through invoke_off_thread(), and its order group, if it has one,
  // is ignored.
  if (b.mode == Mode::Sync || b.order_group.empty()) app.spawn(std::move(job));
  else ordered_->submit(app, b.order_group, std::move(job));
}

void OrderedQueues::submit(AppHandle& app, std::string_view group, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(group);
    if (it == queues_.end()) it = queues_.emplace(std::string(group), Queue{}).first;
    it->second.jobs.push_back(std::move(job));
    // The running drain will take this job: it clears the flag only under the same mutex and with
    // the queue empty, so no job is left behind.
    if (it->second.draining) return;
    it->second.draining = true;
  }
  app.spawn([self = shared_from_this(), name = std::string(group)] { self->drain(name); });
}

void OrderedQueues::drain(const std::string& group) {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      // The lookup cannot miss, since submit() made the entry and nothing erases it.
      auto& q = queues_.find(group)->second;
      if (q.jobs.empty()) {
        q.draining = false;
        return;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    // Run without the lock, so that a job may submit more work and other groups are not held up.
    job();
  }
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace kw::shell
