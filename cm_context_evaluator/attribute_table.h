// Reading documents by tables. An attribute table has one row per attribute:
// its name and the conversion that puts its value into a field of the
// target record. An element table has one row per element: its path (or
// name) and what its start tag does. Both are read by the walkers below.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cm_context_evaluator/package_update_elements.h"

namespace attrtable {

// Strict conversions into a field: a value that does not convert leaves the
// field at its previous value, with a debug line naming the attribute.
void set_strict(std::uint64_t &field, const xmlev::Attribute &a);
void set_strict(std::uint32_t &field, const xmlev::Attribute &a);
void set_strict(bool &field, const xmlev::Attribute &a);

template <class M>
struct MemberOf;
template <class T, class F>
struct MemberOf<F T::*> {
    using Record = T;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

// One row: the attribute name and the conversion into the record T.
template <class T>
struct Field {
    std::string_view name;
    void (*set)(T &record, const xmlev::Attribute &a);
};

// The value as it is.
template <auto M>
void text(RecordOf<M> &record, const xmlev::Attribute &a)
{
    record.*M = a.value;
}

// A number or boolean that must convert (see set_strict).
template <auto M>
void strict(RecordOf<M> &record, const xmlev::Attribute &a)
{
    set_strict(record.*M, a);
}

// A boolean that is true only for exactly "true".
template <auto M>
void lenient(RecordOf<M> &record, const xmlev::Attribute &a)
{
    record.*M = lenient_bool(a.value);
}

// A PCI identifier in its normal hexadecimal form.
template <auto M>
void hex_id(RecordOf<M> &record, const xmlev::Attribute &a)
{
    record.*M = normalize_hex_id(a.value);
}

// The value through the document's own conversion function.
template <auto M, auto Convert>
void converted(RecordOf<M> &record, const xmlev::Attribute &a)
{
    record.*M = Convert(a.value);
}

// What happens to an attribute the table does not name: the "unread
// attribute" debug line, nothing, or a conversion of its own (a row for
// "any other name").
template <class T>
using Unread = void (*)(T &record, const xmlev::Attribute &a);

template <class T>
void log_unread(T &, const xmlev::Attribute &a)
{
    log_unread_attribute(a.name);
}

template <class T>
void skip_unread(T &, const xmlev::Attribute &)
{
}

// The walker: every attribute into the record by the table's row for it.
template <class T, std::size_t N>
void read(T &record, const XmlAttributes &attributes, const Field<T> (&table)[N], Unread<T> unread = log_unread<T>)
{
    for (const auto &a : attributes) {
        const Field<T> *row = nullptr;
        for (const Field<T> &f : table)
            if (a.name == f.name) {
                row = &f;
                break;
            }
        if (row != nullptr)
            row->set(record, a);
        else
            unread(record, a);
    }
}

// Appends a record read from the attributes to the list.
template <class T, std::size_t N>
T &append_read(std::vector<T> &list, const XmlAttributes &attributes, const Field<T> (&table)[N],
               Unread<T> unread = log_unread<T>)
{
    T record;
    read(record, attributes, table, unread);
    list.push_back(std::move(record));
    return list.back();
}

// One element row: the element's path (or name) and what its start tag does
// to the reader's state R.
template <class R>
struct Element {
    std::string_view key;
    void (*start)(R &reader, const XmlAttributes &attributes);
};

// The start action of the element row for the key; false when the table has
// no row for it.
template <class R, std::size_t N>
bool start_element(R &reader, std::string_view key, const XmlAttributes &attributes, const Element<R> (&table)[N])
{
    for (const Element<R> &row : table)
        if (row.key == key) {
            row.start(reader, attributes);
            return true;
        }
    return false;
}

} // namespace attrtable
