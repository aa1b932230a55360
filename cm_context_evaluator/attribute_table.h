// Reading an element's attributes by a table: each row names an attribute
// and the conversion that puts its value into a field of the target record.
// Attributes the table does not name get the "unread attribute" debug line.
#pragma once

#include <cstdint>
#include <string_view>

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

// The walker: every attribute into the record by the table's row for it.
template <class T, std::size_t N>
void read(T &record, const XmlAttributes &attributes, const Field<T> (&table)[N])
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
            log_unread_attribute(a.name);
    }
}

} // namespace attrtable
