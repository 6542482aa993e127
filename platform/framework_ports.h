// What the shared part of the framework (afx.cpp) and each platform's own
// part (posix/framework.cpp, windows/framework.cpp) give each other.
#ifndef KRT_PLATFORM_FRAMEWORK_PORTS_H
#define KRT_PLATFORM_FRAMEWORK_PORTS_H

namespace platform {

// The caption of the run's message boxes: the application's name (afx.cpp).
const char* MessageBoxCaption();
// Message boxes shown by this process so far (each platform).
int MessageBoxCount();

}  // namespace platform

#endif
