#ifndef __linux__
#error "stats/linux.cpp is the Linux back end; build stats/macos.cpp on macOS"
#endif
