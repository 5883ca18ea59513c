#include <pthread.h>

#include "core/common/thread.hpp"

namespace tallyhand::detail {

void set_os_thread_name(const std::string& name) {
    // Linux keeps 15 bytes of a thread name.
    std::string os_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace tallyhand::detail
