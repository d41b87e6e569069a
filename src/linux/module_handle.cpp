// The module's handle, against which its fork and exit handlers are
// registered (attach_hooks.cpp). The start files that normally define it are
// not linked into the module (they would run code at load); a program that
// links the layer's sources gets it from its own start files.
extern "C" {
__attribute__((visibility("hidden"))) void* __dso_handle = &__dso_handle;
}
