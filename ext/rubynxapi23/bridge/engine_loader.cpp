#include "engine_loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <ruby.h>

#include "bridge_state.h"
#include "engine_path.h"

// Any address inside this image tells dladdr which file we were loaded from.
static const char entryPoint[] = "ENTRY_POINT";

// LoadError#path is the candidate path as it is, in full: the message shows
// each "%" as "#" (and a path too long for the buffer cut), which names no
// real file.
[[noreturn]] static void raiseLoadError(const char* extensionFile) {
    engineEntry = nullptr;
    VALUE path = rb_str_new(extensionFile, static_cast<long>(engineDirectoryLength(extensionFile)));
    rb_str_cat_cstr(path, "/");
    rb_str_cat_cstr(path, engineFileName);
    rb_loaderror_with_path(path, "%s", sanitizeMessage(loadErrorMessage));
}

void loadEngine() {
    char candidate[messageSize];
    Dl_info self;
    const char* extensionFile = dladdr(entryPoint, &self) && self.dli_fname ? self.dli_fname : nullptr;
    const bool fits = engineCandidatePath(extensionFile, candidate, sizeof candidate);

    // Lazy binding beside the extension: that engine is the one shipped
    // with it. The library search is only a fallback, bound at once.
    void* engine = fits ? dlopen(candidate, RTLD_LAZY) : nullptr;
    if (!engine) {
        const char* why = fits ? dlerror() : strerror(ENAMETOOLONG);
        formatLoadError(loadErrorMessage, sizeof loadErrorMessage, candidate, why);
        engine = dlopen(engineFileName, RTLD_NOW);
        // The first attempt's text is what tells users where to put the
        // engine; the fallback's is deliberately not reported.
        if (!engine) raiseLoadError(extensionFile);
    }

    dlerror();
    void* entry = dlsym(engine, "runMethod");
    if (!entry) {
        formatLoadError(loadErrorMessage, sizeof loadErrorMessage, candidate, dlerror());
        // Not the engine: kept open, the loader would hand this same image
        // back to a later require, even after the file was replaced.
        dlclose(engine);
        raiseLoadError(extensionFile);
    }
    // The engine in use is never closed: it lives as long as the process.
    engineEntry = reinterpret_cast<RunMethod>(entry);
}
