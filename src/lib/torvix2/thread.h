// Portable threading layer: locks, threads, per-thread storage and the fixed
// pool of worker threads that runs code-block and wavelet jobs.
//
// tvx_has_thread_support() and tvx_get_num_cpus() are public and declared in
// torvix.h.
#ifndef TVX_THREAD_H
#define TVX_THREAD_H

#include "tvx_includes.h"

// ---------------------------------------------------------------- mutex

typedef struct tvx_mutex_t tvx_mutex_t;

// Null on failure. Lock, unlock and destroy ignore null.
tvx_mutex_t *tvx_mutex_create(void);
void tvx_mutex_lock(tvx_mutex_t *mutex);
void tvx_mutex_unlock(tvx_mutex_t *mutex);
void tvx_mutex_destroy(tvx_mutex_t *mutex);

// ---------------------------------------------------------------- condition variable

typedef struct tvx_cond_t tvx_cond_t;

tvx_cond_t *tvx_cond_create(void);
// The caller holds mutex; it is released while waiting and held again on
// return. Wake-ups may be spurious.
void tvx_cond_wait(tvx_cond_t *cond, tvx_mutex_t *mutex);
// Wakes one waiter.
void tvx_cond_signal(tvx_cond_t *cond);
void tvx_cond_destroy(tvx_cond_t *cond);

// ---------------------------------------------------------------- thread

typedef void (*tvx_thread_fn)(void *user_data);

typedef struct tvx_thread_t tvx_thread_t;

// Starts a joinable thread running thread_fn(user_data). Null on failure.
tvx_thread_t *tvx_thread_create(tvx_thread_fn thread_fn, void *user_data);
// Waits for the thread to end and frees the record.
void tvx_thread_join(tvx_thread_t *thread);

// ---------------------------------------------------------------- per-thread storage

typedef void (*tvx_tls_free_func)(void *value);

typedef struct tvx_tls_key_val_t {
    int key;
    void *value;
    tvx_tls_free_func tvx_free_func;
} tvx_tls_key_val_t;

typedef struct tvx_tls_t {
    tvx_tls_key_val_t *key_val;
    int key_val_count;
} tvx_tls_t;

// Empty storage, or null on allocation failure.
tvx_tls_t *tvx_tls_create(void);
// Calls each value's free function, then frees the storage. Null ignored.
void tvx_tls_destroy(tvx_tls_t *tls);

// Null when the key is absent.
void *tvx_tls_get(tvx_tls_t *tls, int key);
// Replacing a key's value first releases the old one with its own free
// function. free_func may be null.
TVX_BOOL tvx_tls_set(tvx_tls_t *tls, int key, void *value, tvx_tls_free_func free_func);

// ---------------------------------------------------------------- pool

// tls is the storage of the thread running the job.
typedef void (*tvx_job_fn)(void *user_data, tvx_tls_t *tls);

typedef struct tvx_thread_pool_t tvx_thread_pool_t;

// num_threads <= 0 gives a pool without workers whose jobs run inline in the
// submitting thread. Null on failure.
tvx_thread_pool_t *tvx_thread_pool_create(int num_threads);

// Queues a job (most recent first), blocking while more than 100 jobs per
// worker are pending; a pool without workers runs it before returning.
// Queue records come from storage the pool made with its workers and reuses,
// so submitting allocates nothing; false only when a record beyond that
// storage cannot be allocated.
// Submission and waiting are meant for one controlling thread at a time.
TVX_BOOL tvx_thread_pool_submit_job(tvx_thread_pool_t *tp, tvx_job_fn job_fn, void *user_data);

// Room for a job's own data in a queue record.
#define TVX_THREAD_POOL_JOB_DATA_SIZE 256

// The same with the job's data copied into its queue record: job_fn gets a
// pointer to that copy (aligned for any type), or to `data` itself when the
// pool has no workers, so the caller need not keep a record per job alive.
// size is at most TVX_THREAD_POOL_JOB_DATA_SIZE.
TVX_BOOL tvx_thread_pool_submit_job_data(tvx_thread_pool_t *tp, tvx_job_fn job_fn, const void *data, size_t size);

// A batch of jobs that can be waited for while other jobs still run: the
// pipeline rebuilds one tile-component while the code-blocks of the next
// ones are decoded. The count belongs to the pool (read and written under
// its lock); a group starts zeroed and may be reused once waited for.
typedef struct tvx_job_group {
    int pending;
} tvx_job_group_t;

// tvx_thread_pool_submit_job and tvx_thread_pool_submit_job_data with the
// job counted in `group` (null: in none) until it has run.
TVX_BOOL tvx_thread_pool_submit_job_in(tvx_thread_pool_t *tp, tvx_job_group_t *group, tvx_job_fn job_fn,
                                       void *user_data);
TVX_BOOL tvx_thread_pool_submit_job_data_in(tvx_thread_pool_t *tp, tvx_job_group_t *group, tvx_job_fn job_fn,
                                            const void *data, size_t size);

// Blocks until every job of the group has run; returns at once for a pool
// without workers, whose jobs ran when submitted.
void tvx_thread_pool_wait_group(tvx_thread_pool_t *tp, tvx_job_group_t *group);

// Blocks until at most max_remaining_jobs (negative counts as 0) jobs are
// queued or running.
void tvx_thread_pool_wait_completion(tvx_thread_pool_t *tp, int max_remaining_jobs);

int tvx_thread_pool_get_thread_count(tvx_thread_pool_t *tp);

// Some of the work split over the pool: items [begin, end), done by part
// `part` (0 .. number of parts - 1). A part runs on one thread and its calls
// one after another, so that it may own a slot of scratch.
typedef void (*tvx_range_fn)(void *ctx, TVX_UINT32 part, size_t begin, size_t end);

// Runs fn over items [0, n) with at most max_parts parts, no more than tp has
// threads, each call on a chunk of at least min_items (the last excepted)
// whose bounds are multiples of unit. Part 0 is the calling thread, each
// other part a job of tp; the parts take the chunks in turn until none is
// left, so a part that starts late does less. All done before returning.
// With one part, or without a pool of two threads or more (tp may be null),
// fn runs here once on [0, n) as part 0.
void tvx_thread_pool_run_ranges(tvx_thread_pool_t *tp, size_t n, size_t max_parts, size_t min_items, size_t unit,
                                tvx_range_fn fn, void *ctx);

// Runs every pending job, then stops and joins the workers. Null ignored.
// No job may be submitted during or after destruction.
void tvx_thread_pool_destroy(tvx_thread_pool_t *tp);

#endif
