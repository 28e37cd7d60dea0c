#pragma once

#include <glib-object.h>

#include <memory>

// Owning holders for the GLib and GObject values the backends receive: each drops its one
// reference (or frees its memory) when destroyed, so no GLib value is freed by hand and none
// leaks when an exception passes. A holder is as thread-safe as the value it holds.
namespace platform::glib {

struct ObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object) g_object_unref(object);
    }
};
// A reference to a GObject of any type (GDBusConnection, GCancellable, GdkPixbuf, ...).
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct VariantIterFree {
    void operator()(GVariantIter* iterator) const noexcept { g_variant_iter_free(iterator); }
};
using VariantIterPtr = std::unique_ptr<GVariantIter, VariantIterFree>;

struct ErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct MemoryFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
// Memory GLib hands over to be released with g_free: strings, plain structs.
template <typename T = gchar> using MemoryPtr = std::unique_ptr<T, MemoryFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ObjectListFree {
    void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
// A list that owns one reference to each of its objects.
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;

struct MainLoopUnref {
    void operator()(GMainLoop* loop) const noexcept { g_main_loop_unref(loop); }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

struct SourceUnref {
    void operator()(GSource* source) const noexcept { g_source_unref(source); }
};
using SourcePtr = std::unique_ptr<GSource, SourceUnref>;

} // namespace platform::glib
