// C++ owners and small helpers over the table store's C interface (platform/db.h).
#pragma once

#include <stdlib.h>
#include <string.h>

#include <array>
#include <memory>
#include <optional>

#include "platform/db.h"

inline db_val_t db_int(int i)
{
    db_val_t v;
    memset(&v, 0, sizeof(v));
    v.i = i;
    return v;
}

inline db_val_t db_str(const char *s)
{
    db_val_t v;
    memset(&v, 0, sizeof(v));
    v.s = s;
    return v;
}

// A row returned by get/find, or taken out of a result.
struct db_row_free {
    void operator()(db_row_t *row) const { free(row); }
};
using row_ptr = std::unique_ptr<db_row_t, db_row_free>;

// A query result: zero-filled before the query, released with its own `free` when the
// query filled it.
class result_ptr {
public:
    result_ptr() { memset(&result_, 0, sizeof(result_)); }
    ~result_ptr() { reset(); }
    result_ptr(const result_ptr &) = delete;
    result_ptr &operator=(const result_ptr &) = delete;

    db_result_t *get() { return &result_; }
    db_result_t *operator->() { return &result_; }
    void reset()
    {
        if (result_.inited && result_.free)
            result_.free(&result_);
        memset(&result_, 0, sizeof(result_));
    }

private:
    db_result_t result_;
};

inline bool db_result_empty(const db_result_t *result)
{
    return !result->inited || result->rows.next == nullptr || result->rows.next == &result->rows;
}

// Calls fn(db_row_t *) for every row still linked in a filled result, in order.
template <typename Fn>
void for_each_row(db_result_t *result, Fn fn)
{
    if (db_result_empty(result))
        return;
    for (db_list_t *node = result->rows.next; node != &result->rows;) {
        db_list_t *next = node->next;
        fn(reinterpret_cast<db_row_t *>(node));
        node = next;
    }
}

// Unlinks a row from its result; the caller owns it from then on.
inline row_ptr db_take_row(db_result_t *result, db_row_t *row)
{
    row->list.prev->next = row->list.next;
    row->list.next->prev = row->list.prev;
    row->list.next = row->list.prev = nullptr;
    result->row_num--;
    return row_ptr(row);
}

// A mark of what the database of a table holds: two marks are equal only when no process
// committed to that database in between (they may differ without a change).  So a reader
// may keep what it read, with the mark taken before the read, for as long as the mark
// stays the same.  Read without the store's lock or a system call; nullopt when it cannot
// be read (the handle unbound, or a commit under way), and then nothing kept may be used.
using db_mark_t = std::array<unsigned char, 48>;
std::optional<db_mark_t> db_commit_mark(db_table_t *table);
