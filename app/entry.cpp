#include "app/entry.hpp"

#include <cstdio>

#include "core/common/log.hpp"

namespace tallyhand::app {

int main_entry(int, char**) {
    std::fprintf(stderr, "Tallyhand is not fully built yet.\n");
    return 0;
}

}  // namespace tallyhand::app
