#pragma once
// Owning handles for GMime objects, so that every object is released on every way out of
// a parse, and the one-time library start.
#include <gmime/gmime.h>

#include <memory>

namespace velmora::gmime {

struct ObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};

// A GObject that this code holds one reference to.
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

template <class T>
Ref<T> adopt(T* object) {
  return Ref<T>(object);
}

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using OwnedText = std::unique_ptr<char, GFree>;

// Starts GMime once per process; every entry point calls it first. Safe from any thread.
void ensureStarted();

}  // namespace velmora::gmime
