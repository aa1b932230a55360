// Symbol export for the ZLQ base library.
//
// The programs are built with hidden visibility; the classes marked with
// ZLQ_API are the ones the engine program offers in its dynamic symbol table.
#pragma once

#define ZLQ_API __attribute__((visibility("default")))
