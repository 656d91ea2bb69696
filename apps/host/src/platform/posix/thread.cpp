#include "platform/thread.hpp"

#include <pthread.h>

#include <string>

namespace zelvo::platform {

void set_current_thread_name(std::string_view name) {
  // The kernel keeps 15 bytes and the terminator.
  const std::string kept(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace zelvo::platform
