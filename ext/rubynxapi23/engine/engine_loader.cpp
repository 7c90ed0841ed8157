#include "engine/engine_loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <ruby.h>

#include "rules/engine_path.h"
#include "support/ruby_values.h"

namespace {
// Written at require only; read under the interpreter's lock.
struct EngineState {
    // The engine's runMethod; null until it is resolved.
    RunMethod entry;
    // Why the engine could not be loaded, for LoadError.
    char loadMessage[messageSize];
};
EngineState engine = {nullptr, {0}};
}  // namespace

// Any address inside this image tells dladdr which file we were loaded from.
static const char entryPoint[] = "ENTRY_POINT";

// LoadError#path is the candidate path as it is, in full: the message shows
// each "%" as "#" (and a path too long for the buffer cut), which names no
// real file.
[[noreturn]] static void raiseLoadError(const char* extensionFile) {
    engine.entry = nullptr;
    VALUE path = rb_str_new(extensionFile, static_cast<long>(engineDirectoryLength(extensionFile)));
    rb_str_cat_cstr(path, "/");
    rb_str_cat_cstr(path, engineFileName);
    rb_loaderror_with_path(path, "%s", sanitizeMessage(engine.loadMessage));
}

// Ruby::Box (RUBY_BOX=1) loads an extension required in a box from a copy
// in a temporary folder: dladdr would name that folder rather than where the
// engine was placed, and each box would get its own engine lock while the
// process loads the engine, and its state, once. Refused rather than run
// with calls that may overlap. Where Ruby::Box cannot say whether it is on,
// the variable that turns it on decides.
static void refuseBoxes() {
    if (!rb_const_defined_at(rb_cObject, idFor("Ruby"))) return;
    VALUE ruby = rb_const_get_at(rb_cObject, idFor("Ruby"));
    if (!RB_TYPE_P(ruby, T_MODULE) || !rb_const_defined_at(ruby, idFor("Box"))) return;
    VALUE box = rb_const_get_at(ruby, idFor("Box"));
    const ID enabled = idFor("enabled?");
    const char* variable = getenv("RUBY_BOX");
    const bool boxed = rb_respond_to(box, enabled) ? RTEST(rb_funcall(box, enabled, 0))
                                                   : variable && strcmp(variable, "1") == 0;
    if (boxed) {
        rb_loaderror("rubynxapi23 cannot be loaded with Ruby::Box enabled (RUBY_BOX=1): each box would get its "
                     "own copy of the extension and its own engine lock around the one engine; run without "
                     "RUBY_BOX");
    }
}

// The library search, bound at once. A folder given at build time is
// opened by its full path first: macOS's dlopen reads no run path for a
// bare name, so there --with-nolvex-dir names the folder this way.
static void* searchEngine() {
#ifdef RUBYNXAPI23_ENGINE_FOLDER
    void* configured = dlopen(RUBYNXAPI23_ENGINE_FOLDER "/" RUBYNXAPI23_ENGINE_FILE, RTLD_NOW);
    if (configured) return configured;
#endif
    return dlopen(engineFileName, RTLD_NOW);
}

void loadEngine() {
    refuseBoxes();
    char candidate[messageSize];
    Dl_info self;
    const char* extensionFile = dladdr(entryPoint, &self) && self.dli_fname ? self.dli_fname : nullptr;
    const bool fits = engineCandidatePath(extensionFile, candidate, sizeof candidate);

    // Lazy binding beside the extension: that engine is the one shipped
    // with it. The library search is only a fallback, bound at once.
    void* library = fits ? dlopen(candidate, RTLD_LAZY) : nullptr;
    if (!library) {
        const char* why = fits ? dlerror() : strerror(ENAMETOOLONG);
        formatLoadError(engine.loadMessage, sizeof engine.loadMessage, candidate, why);
        library = searchEngine();
        // The first attempt's text is what tells users where to put the
        // engine; the fallback's is deliberately not reported.
        if (!library) raiseLoadError(extensionFile);
    }

    dlerror();
    void* entry = dlsym(library, "runMethod");
    if (!entry) {
        formatLoadError(engine.loadMessage, sizeof engine.loadMessage, candidate, dlerror());
        // Not the engine: kept open, the loader would hand this same image
        // back to a later require, even after the file was replaced.
        dlclose(library);
        raiseLoadError(extensionFile);
    }
    // The engine in use is never closed: it lives as long as the process.
    engine.entry = reinterpret_cast<RunMethod>(entry);
}

void requireLoadedEngine() {
    if (RB_UNLIKELY(!engine.entry)) rb_raise(rb_eLoadError, "%s", sanitizeMessage(engine.loadMessage));
}

int32_t callEngine(const CallbackTable* table, int32_t argc, VALUE* argv, VALUE* result, char* message) {
    return engine.entry(table, argc, argv, result, message);
}
