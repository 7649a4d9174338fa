#include "platform/stack_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace zelk {
namespace {

struct Job {
  const std::function<bool(std::string&)>* task;
  std::string error;
  bool ok = false;
};

void* runJob(void* data) {
  auto* job = static_cast<Job*>(data);
  try {
    job->ok = (*job->task)(job->error);
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

bool runOnThreadWithStack(std::size_t stackBytes, const std::function<bool(std::string& error)>& task,
                          std::string& error) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    error = std::strerror(rc);
    return false;
  }
  Job job{&task, {}, false};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, runJob, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    error = std::strerror(rc);
    return false;
  }
  pthread_join(thread, nullptr);
  if (!job.ok) error = job.error.empty() ? "failed" : job.error;
  return job.ok;
}

}  // namespace zelk
