#include "thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "tvx_malloc.h"

TVX_BOOL tvx_has_thread_support(void) { return TVX_TRUE; }

// The processors this process may run on: under taskset or a container's
// CPU set that is fewer than the machine has online. The mask is grown until
// it holds every processor the kernel knows of.
int tvx_get_num_cpus(void) {
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0 && count > 0) return count;
        if (rc != 0 && errno != EINVAL) break;
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// ---------------------------------------------------------------- mutex

struct tvx_mutex_t {
    pthread_mutex_t mutex;
};

tvx_mutex_t *tvx_mutex_create(void) {
    tvx_mutex_t *mutex = static_cast<tvx_mutex_t *>(tvx_calloc(1U, sizeof(tvx_mutex_t)));
    if (mutex == nullptr) return nullptr;
    if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
        tvx_free(mutex);
        return nullptr;
    }
    return mutex;
}

void tvx_mutex_lock(tvx_mutex_t *mutex) {
    if (mutex != nullptr) pthread_mutex_lock(&mutex->mutex);
}

void tvx_mutex_unlock(tvx_mutex_t *mutex) {
    if (mutex != nullptr) pthread_mutex_unlock(&mutex->mutex);
}

void tvx_mutex_destroy(tvx_mutex_t *mutex) {
    if (mutex == nullptr) return;
    pthread_mutex_destroy(&mutex->mutex);
    tvx_free(mutex);
}

// ---------------------------------------------------------------- condition variable

struct tvx_cond_t {
    pthread_cond_t cond;
};

tvx_cond_t *tvx_cond_create(void) {
    tvx_cond_t *cond = static_cast<tvx_cond_t *>(tvx_calloc(1U, sizeof(tvx_cond_t)));
    if (cond == nullptr) return nullptr;
    if (pthread_cond_init(&cond->cond, nullptr) != 0) {
        tvx_free(cond);
        return nullptr;
    }
    return cond;
}

void tvx_cond_wait(tvx_cond_t *cond, tvx_mutex_t *mutex) {
    if (cond == nullptr || mutex == nullptr) return;
    pthread_cond_wait(&cond->cond, &mutex->mutex);
}

void tvx_cond_signal(tvx_cond_t *cond) {
    if (cond != nullptr) pthread_cond_signal(&cond->cond);
}

void tvx_cond_destroy(tvx_cond_t *cond) {
    if (cond == nullptr) return;
    pthread_cond_destroy(&cond->cond);
    tvx_free(cond);
}

// ---------------------------------------------------------------- thread

struct tvx_thread_t {
    tvx_thread_fn thread_fn;
    void *user_data;
    pthread_t thread;
};

namespace {
void *thread_trampoline(void *arg) {
    tvx_thread_t *thread = static_cast<tvx_thread_t *>(arg);
    thread->thread_fn(thread->user_data);
    return nullptr;
}
}  // namespace

tvx_thread_t *tvx_thread_create(tvx_thread_fn thread_fn, void *user_data) {
    if (thread_fn == nullptr) return nullptr;
    tvx_thread_t *thread = static_cast<tvx_thread_t *>(tvx_calloc(1U, sizeof(tvx_thread_t)));
    if (thread == nullptr) return nullptr;
    thread->thread_fn = thread_fn;
    thread->user_data = user_data;
    if (pthread_create(&thread->thread, nullptr, thread_trampoline, thread) != 0) {
        tvx_free(thread);
        return nullptr;
    }
    return thread;
}

void tvx_thread_join(tvx_thread_t *thread) {
    if (thread == nullptr) return;
    pthread_join(thread->thread, nullptr);
    tvx_free(thread);
}

// ---------------------------------------------------------------- per-thread storage

tvx_tls_t *tvx_tls_create(void) { return static_cast<tvx_tls_t *>(tvx_calloc(1U, sizeof(tvx_tls_t))); }

void tvx_tls_destroy(tvx_tls_t *tls) {
    if (tls == nullptr) return;
    for (int i = 0; i < tls->key_val_count; i++) {
        if (tls->key_val[i].tvx_free_func != nullptr) tls->key_val[i].tvx_free_func(tls->key_val[i].value);
    }
    tvx_free(tls->key_val);
    tvx_free(tls);
}

void *tvx_tls_get(tvx_tls_t *tls, int key) {
    for (int i = 0; i < tls->key_val_count; i++) {
        if (tls->key_val[i].key == key) return tls->key_val[i].value;
    }
    return nullptr;
}

TVX_BOOL tvx_tls_set(tvx_tls_t *tls, int key, void *value, tvx_tls_free_func free_func) {
    if (tls->key_val_count == INT_MAX) return TVX_FALSE;
    for (int i = 0; i < tls->key_val_count; i++) {
        tvx_tls_key_val_t *kv = &tls->key_val[i];
        if (kv->key == key) {
            if (kv->tvx_free_func != nullptr) kv->tvx_free_func(kv->value);
            kv->value = value;
            kv->tvx_free_func = free_func;
            return TVX_TRUE;
        }
    }
    // One entry more, every time: the array holds exactly the keys set.
    TVX_UINT32 capacity = static_cast<TVX_UINT32>(tls->key_val_count);
    if (!tvx_grow_array(&tls->key_val, &capacity, capacity + 1ULL)) return TVX_FALSE;
    tls->key_val[tls->key_val_count].key = key;
    tls->key_val[tls->key_val_count].value = value;
    tls->key_val[tls->key_val_count].tvx_free_func = free_func;
    tls->key_val_count++;
    return TVX_TRUE;
}

// ---------------------------------------------------------------- pool

namespace {

enum tvx_worker_thread_state { TVXWTS_OK = 0, TVXWTS_STOP = 1, TVXWTS_ERROR = 2 };

}  // namespace

typedef struct tvx_worker_thread_list_t {
    struct tvx_worker_thread_t *worker_thread;
    struct tvx_worker_thread_list_t *next;
} tvx_worker_thread_list_t;

typedef struct tvx_worker_thread_t {
    tvx_thread_pool_t *tp;
    tvx_thread_t *thread;
    int marked_as_waiting;
    tvx_mutex_t *mutex;
    tvx_cond_t *cond;
    // A worker is on the idle list at most once: its entry is its own.
    tvx_worker_thread_list_t idle_entry;
} tvx_worker_thread_t;

typedef struct tvx_worker_thread_job_t {
    tvx_job_fn job_fn;
    void *user_data;
    tvx_job_group_t *group;  // or null
} tvx_worker_thread_job_t;

// A queue record: the job, its link, and room for a copy of its data.
typedef struct tvx_job_list_t {
    tvx_worker_thread_job_t job;
    struct tvx_job_list_t *next;
    TVX_BOOL allocated;  // beyond the pool's storage: freed with the pool
    alignas(std::max_align_t) TVX_BYTE data[TVX_THREAD_POOL_JOB_DATA_SIZE];
} tvx_job_list_t;

struct tvx_thread_pool_t {
    tvx_worker_thread_t *worker_threads;
    int worker_threads_count;
    tvx_cond_t *cond;
    tvx_mutex_t *mutex;
    // Everything below is guarded by mutex.
    tvx_worker_thread_state state;
    tvx_job_list_t *job_queue;
    int pending_jobs_count;
    tvx_worker_thread_list_t *waiting_worker_thread_list;
    int waiting_worker_thread_count;
    tvx_tls_t *tls;
    int signaling_threshold;
    // Queue records: one block for as many as back-pressure lets be pending,
    // and the records not in use.
    tvx_job_list_t *job_storage;
    tvx_job_list_t *free_jobs;
    // Counts the jobs ever queued; read without the lock by workers that
    // look out for the next job a little while before they sleep.
    std::atomic<unsigned> queued;
    // Counts the grouped jobs ever finished; read without the lock by a
    // thread that looks out for the end of its group before it sleeps.
    std::atomic<unsigned> group_jobs_done;
};

namespace {

// How long a thread looks out for work, or for the end of its group,
// before it sleeps.
constexpr auto k_watch = std::chrono::microseconds(50);

// Watches a counter until `until`; true when it moved from seen.
bool await_change(const std::atomic<unsigned> &count, unsigned seen, std::chrono::steady_clock::time_point until) {
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (count.load(std::memory_order_relaxed) != seen) return true;
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

// Takes back the record of the job just finished, if any, then returns the
// next job's record, or null when the worker must end. Sleeps while the
// queue is empty.
tvx_job_list_t *worker_get_next_job(tvx_thread_pool_t *tp, tvx_worker_thread_t *worker, tvx_job_list_t *finished) {
    bool spun = false;
    for (;;) {
        tvx_mutex_lock(tp->mutex);
        if (finished != nullptr) {
            tvx_job_group_t *group = finished->job.group;
            finished->next = tp->free_jobs;
            tp->free_jobs = finished;
            finished = nullptr;
            tp->pending_jobs_count--;
            bool wake = tp->pending_jobs_count <= tp->signaling_threshold;
            if (group != nullptr) {
                tp->group_jobs_done.fetch_add(1, std::memory_order_relaxed);
                if (--group->pending == 0) wake = true;
            }
            if (wake) tvx_cond_signal(tp->cond);
        }

        if (tp->state == TVXWTS_STOP) {
            tvx_mutex_unlock(tp->mutex);
            return nullptr;
        }

        if (tp->job_queue != nullptr) {
            tvx_job_list_t *top = tp->job_queue;
            tp->job_queue = top->next;
            tvx_mutex_unlock(tp->mutex);
            return top;
        }

        // The next pass of a wavelet, or the next batch, is usually queued
        // within microseconds: a worker that looks out for it a while takes
        // it without the sleep and the wake-up (tens of microseconds on a
        // virtual machine) in between. Not yet on the idle list, it is not
        // woken for it.
        if (!worker->marked_as_waiting && !spun) {
            spun = true;
            const unsigned seen = tp->queued.load(std::memory_order_relaxed);
            tvx_mutex_unlock(tp->mutex);
            if (await_change(tp->queued, seen, std::chrono::steady_clock::now() + k_watch)) continue;
            tvx_mutex_lock(tp->mutex);
            if (tp->job_queue != nullptr || tp->state == TVXWTS_STOP) {
                tvx_mutex_unlock(tp->mutex);
                continue;
            }
        }

        if (!worker->marked_as_waiting) {
            worker->marked_as_waiting = TVX_TRUE;
            tp->waiting_worker_thread_count++;
            worker->idle_entry.worker_thread = worker;
            worker->idle_entry.next = tp->waiting_worker_thread_list;
            tp->waiting_worker_thread_list = &worker->idle_entry;
        }

        // Taking our own mutex before releasing the pool's means a waker,
        // which holds the pool mutex and then takes ours, cannot signal
        // between our decision to sleep and the wait itself.
        tvx_cond_signal(tp->cond);
        tvx_mutex_lock(worker->mutex);
        tvx_mutex_unlock(tp->mutex);
        tvx_cond_wait(worker->cond, worker->mutex);
        tvx_mutex_unlock(worker->mutex);
    }
}

void worker_thread_function(void *user_data) {
    tvx_worker_thread_t *worker = static_cast<tvx_worker_thread_t *>(user_data);
    tvx_thread_pool_t *tp = worker->tp;

    tvx_tls_t *tls = tvx_tls_create();
    if (tls == nullptr) {
        // Never registers as idle: pool setup sees the error instead of
        // waiting for this worker forever.
        tvx_mutex_lock(tp->mutex);
        tp->state = TVXWTS_ERROR;
        tvx_cond_signal(tp->cond);
        tvx_mutex_unlock(tp->mutex);
        return;
    }

    tvx_job_list_t *finished = nullptr;
    for (;;) {
        tvx_job_list_t *item = worker_get_next_job(tp, worker, finished);
        if (item == nullptr) break;
        if (item->job.job_fn != nullptr) item->job.job_fn(item->job.user_data, tls);
        finished = item;
    }

    tvx_tls_destroy(tls);
}

// Back-pressure keeps at most this many jobs pending (one controlling
// thread submits): 100 per worker, and the one queued last.
size_t max_pending_jobs(int num_threads) { return 100U * static_cast<size_t>(num_threads) + 1U; }

TVX_BOOL thread_pool_setup(tvx_thread_pool_t *tp, int num_threads) {
    tp->cond = tvx_cond_create();
    if (tp->cond == nullptr) return TVX_FALSE;

    const size_t nrecords = max_pending_jobs(num_threads);
    tp->job_storage = static_cast<tvx_job_list_t *>(tvx_calloc(nrecords, sizeof(tvx_job_list_t)));
    if (tp->job_storage == nullptr) return TVX_FALSE;
    for (size_t i = nrecords; i-- > 0;) {
        tp->job_storage[i].next = tp->free_jobs;
        tp->free_jobs = &tp->job_storage[i];
    }

    tp->worker_threads =
        static_cast<tvx_worker_thread_t *>(tvx_calloc(static_cast<size_t>(num_threads), sizeof(tvx_worker_thread_t)));
    if (tp->worker_threads == nullptr) return TVX_FALSE;
    tp->worker_threads_count = num_threads;

    TVX_BOOL ok = TVX_TRUE;
    for (int i = 0; i < num_threads; i++) {
        tvx_worker_thread_t *worker = &tp->worker_threads[i];
        worker->tp = tp;
        worker->mutex = tvx_mutex_create();
        worker->cond = tvx_cond_create();
        worker->marked_as_waiting = TVX_FALSE;
        if (worker->mutex != nullptr && worker->cond != nullptr)
            worker->thread = tvx_thread_create(worker_thread_function, worker);
        if (worker->thread == nullptr) {
            tvx_cond_destroy(worker->cond);
            tvx_mutex_destroy(worker->mutex);
            worker->cond = nullptr;
            worker->mutex = nullptr;
            tp->worker_threads_count = i;
            ok = TVX_FALSE;
            break;
        }
    }

    // A worker that fails before registering as idle never will; its error
    // ends the wait.
    tvx_mutex_lock(tp->mutex);
    while (tp->waiting_worker_thread_count < tp->worker_threads_count && tp->state != TVXWTS_ERROR)
        tvx_cond_wait(tp->cond, tp->mutex);
    if (tp->state == TVXWTS_ERROR) ok = TVX_FALSE;
    tvx_mutex_unlock(tp->mutex);

    return ok;
}

}  // namespace

tvx_thread_pool_t *tvx_thread_pool_create(int num_threads) {
    tvx_thread_pool_t *tp = static_cast<tvx_thread_pool_t *>(tvx_calloc(1U, sizeof(tvx_thread_pool_t)));
    if (tp == nullptr) return nullptr;
    new (&tp->queued) std::atomic<unsigned>(0U);
    new (&tp->group_jobs_done) std::atomic<unsigned>(0U);
    tp->state = TVXWTS_OK;

    if (num_threads <= 0) {
        tp->tls = tvx_tls_create();
        if (tp->tls == nullptr) {
            tvx_free(tp);
            return nullptr;
        }
        return tp;
    }

    tp->mutex = tvx_mutex_create();
    if (tp->mutex == nullptr) {
        tvx_free(tp);
        return nullptr;
    }
    if (!thread_pool_setup(tp, num_threads)) {
        tvx_thread_pool_destroy(tp);
        return nullptr;
    }
    return tp;
}

namespace {

// Queues a record after back-pressure; data (size bytes) is copied into it
// and handed to the job when not null, else user_data.
TVX_BOOL submit(tvx_thread_pool_t *tp, tvx_job_group_t *group, tvx_job_fn job_fn, void *user_data, const void *data,
                size_t size) {
    tvx_mutex_lock(tp->mutex);

    // A full queue is waited on until half of it is done: the submitter
    // then sleeps once per many jobs, not once per job finished.
    const int high = 100 * tp->worker_threads_count;
    if (tp->pending_jobs_count > high) {
        tp->signaling_threshold = high / 2;
        while (tp->pending_jobs_count > high / 2) tvx_cond_wait(tp->cond, tp->mutex);
    }

    tvx_job_list_t *item = tp->free_jobs;
    if (item != nullptr) {
        tp->free_jobs = item->next;
    } else {
        // Only when several threads submit at once.
        item = static_cast<tvx_job_list_t *>(tvx_malloc(sizeof(tvx_job_list_t)));
        if (item == nullptr) {
            tvx_mutex_unlock(tp->mutex);
            return TVX_FALSE;
        }
        item->allocated = TVX_TRUE;
    }
    item->job.job_fn = job_fn;
    item->job.user_data = user_data;
    item->job.group = group;
    if (group != nullptr) group->pending++;
    if (data != nullptr) {
        memcpy(item->data, data, size);
        item->job.user_data = item->data;
    }

    item->next = tp->job_queue;
    tp->job_queue = item;
    tp->pending_jobs_count++;
    tp->queued.fetch_add(1, std::memory_order_relaxed);

    if (tp->waiting_worker_thread_list != nullptr) {
        tvx_worker_thread_list_t *entry = tp->waiting_worker_thread_list;
        tvx_worker_thread_t *worker = entry->worker_thread;
        worker->marked_as_waiting = TVX_FALSE;
        tp->waiting_worker_thread_list = entry->next;
        tp->waiting_worker_thread_count--;

        tvx_mutex_lock(worker->mutex);
        tvx_mutex_unlock(tp->mutex);
        tvx_cond_signal(worker->cond);
        tvx_mutex_unlock(worker->mutex);
    } else {
        tvx_mutex_unlock(tp->mutex);
    }
    return TVX_TRUE;
}

}  // namespace

TVX_BOOL tvx_thread_pool_submit_job_in(tvx_thread_pool_t *tp, tvx_job_group_t *group, tvx_job_fn job_fn,
                                       void *user_data) {
    if (tp->mutex == nullptr) {
        if (job_fn != nullptr) job_fn(user_data, tp->tls);
        return TVX_TRUE;
    }
    return submit(tp, group, job_fn, user_data, nullptr, 0);
}

TVX_BOOL tvx_thread_pool_submit_job(tvx_thread_pool_t *tp, tvx_job_fn job_fn, void *user_data) {
    return tvx_thread_pool_submit_job_in(tp, nullptr, job_fn, user_data);
}

TVX_BOOL tvx_thread_pool_submit_job_data_in(tvx_thread_pool_t *tp, tvx_job_group_t *group, tvx_job_fn job_fn,
                                            const void *data, size_t size) {
    if (size > TVX_THREAD_POOL_JOB_DATA_SIZE) return TVX_FALSE;
    if (tp->mutex == nullptr) {
        // Runs before returning: the caller's object is the job's for that time.
        if (job_fn != nullptr) job_fn(const_cast<void *>(data), tp->tls);
        return TVX_TRUE;
    }
    return submit(tp, group, job_fn, nullptr, data, size);
}

TVX_BOOL tvx_thread_pool_submit_job_data(tvx_thread_pool_t *tp, tvx_job_fn job_fn, const void *data, size_t size) {
    return tvx_thread_pool_submit_job_data_in(tp, nullptr, job_fn, data, size);
}

void tvx_thread_pool_wait_group(tvx_thread_pool_t *tp, tvx_job_group_t *group) {
    if (tp->mutex == nullptr || group == nullptr) return;
    tvx_mutex_lock(tp->mutex);
    // The last jobs of a split pass end within microseconds of each other:
    // looking out for them a while saves the sleep and the wake-up (tens of
    // microseconds on a virtual machine). For one while only: other groups'
    // jobs end all the time, and a long wait must leave the processor to
    // the workers.
    const auto until = std::chrono::steady_clock::now() + k_watch;
    while (group->pending > 0 && std::chrono::steady_clock::now() < until) {
        const unsigned seen = tp->group_jobs_done.load(std::memory_order_relaxed);
        tvx_mutex_unlock(tp->mutex);
        await_change(tp->group_jobs_done, seen, until);
        tvx_mutex_lock(tp->mutex);
    }
    // Only the group's last job wakes this wait, not each finishing one.
    tp->signaling_threshold = -1;
    while (group->pending > 0) tvx_cond_wait(tp->cond, tp->mutex);
    tvx_mutex_unlock(tp->mutex);
}

void tvx_thread_pool_wait_completion(tvx_thread_pool_t *tp, int max_remaining_jobs) {
    if (tp->mutex == nullptr) return;
    if (max_remaining_jobs < 0) max_remaining_jobs = 0;
    tvx_mutex_lock(tp->mutex);
    tp->signaling_threshold = max_remaining_jobs;
    while (tp->pending_jobs_count > max_remaining_jobs) tvx_cond_wait(tp->cond, tp->mutex);
    tvx_mutex_unlock(tp->mutex);
}

int tvx_thread_pool_get_thread_count(tvx_thread_pool_t *tp) { return tp->worker_threads_count; }

namespace {

// One split pass: its items in chunks of whole units, which every part
// takes from the same counter until none is left, so that a part whose
// thread starts late or is held up leaves its share to the others.
struct range_share {
    tvx_range_fn fn;
    void *ctx;
    size_t n, unit, units, chunks;
    std::atomic<size_t> next;
};

struct range_job {
    range_share *share;
    TVX_UINT32 part;
};

void range_take_chunks(range_share *s, TVX_UINT32 part) {
    for (;;) {
        const size_t c = s->next.fetch_add(1, std::memory_order_relaxed);
        if (c >= s->chunks) return;
        const size_t begin = s->unit * (s->units * c / s->chunks);
        const size_t end = c + 1 == s->chunks ? s->n : s->unit * (s->units * (c + 1) / s->chunks);
        s->fn(s->ctx, part, begin, end);
    }
}

void range_job_run(void *user_data, tvx_tls_t *tls) {
    TVX_ARG_NOT_USED(tls);
    const range_job *j = static_cast<const range_job *>(user_data);
    range_take_chunks(j->share, j->part);
}

// Takes the group's jobs that no worker has started off the queue. They
// were queued last by the one controlling thread, so they lead the queue.
void withdraw_queued(tvx_thread_pool_t *tp, tvx_job_group_t *group) {
    tvx_mutex_lock(tp->mutex);
    while (tp->job_queue != nullptr && tp->job_queue->job.group == group) {
        tvx_job_list_t *item = tp->job_queue;
        tp->job_queue = item->next;
        item->next = tp->free_jobs;
        tp->free_jobs = item;
        tp->pending_jobs_count--;
        group->pending--;
    }
    tvx_mutex_unlock(tp->mutex);
}

// Chunks per part: enough for the others to even out a late part, few
// enough that taking one costs nothing beside its work.
constexpr size_t k_chunks_per_part = 4;

}  // namespace

void tvx_thread_pool_run_ranges(tvx_thread_pool_t *tp, size_t n, size_t max_parts, size_t min_items, size_t unit,
                                tvx_range_fn fn, void *ctx) {
    const int threads = tp ? tp->worker_threads_count : 0;
    if (unit == 0) unit = 1;
    if (min_items < unit) min_items = unit;
    size_t parts = threads > 1 ? static_cast<size_t>(threads) : 1;
    if (max_parts < parts) parts = max_parts;
    if (n / min_items < parts) parts = n / min_items;
    if (parts <= 1) {
        fn(ctx, 0, 0, n);
        return;
    }
    // Chunk bounds balanced in whole units, none shorter than min_items;
    // the last chunk ends at n. The calling thread takes chunks too once
    // the other parts are queued: it would only wait, and when the workers
    // are busy it does the pass alone rather than wait for them.
    range_share share;
    share.fn = fn;
    share.ctx = ctx;
    share.n = n;
    share.unit = unit;
    share.units = n / unit;
    const size_t min_units = (min_items + unit - 1) / unit;
    share.chunks = std::min(parts * k_chunks_per_part, share.units / min_units);
    share.next.store(0, std::memory_order_relaxed);
    tvx_job_group_t group = {0};
    for (size_t i = 1; i < parts; ++i) {
        const range_job job = {&share, static_cast<TVX_UINT32>(i)};
        if (!tvx_thread_pool_submit_job_data_in(tp, &group, range_job_run, &job, sizeof(job))) break;
    }
    range_take_chunks(&share, 0);
    // Every chunk is taken: the parts not started would find none.
    withdraw_queued(tp, &group);
    tvx_thread_pool_wait_group(tp, &group);
}

void tvx_thread_pool_destroy(tvx_thread_pool_t *tp) {
    if (tp == nullptr) return;
    if (tp->cond != nullptr) {
        tvx_thread_pool_wait_completion(tp, 0);

        tvx_mutex_lock(tp->mutex);
        tp->state = TVXWTS_STOP;
        tvx_mutex_unlock(tp->mutex);

        for (int i = 0; i < tp->worker_threads_count; i++) {
            tvx_worker_thread_t *worker = &tp->worker_threads[i];
            tvx_mutex_lock(worker->mutex);
            tvx_cond_signal(worker->cond);
            tvx_mutex_unlock(worker->mutex);
            tvx_thread_join(worker->thread);
            tvx_cond_destroy(worker->cond);
            tvx_mutex_destroy(worker->mutex);
        }
        tvx_free(tp->worker_threads);

        while (tp->free_jobs != nullptr) {
            tvx_job_list_t *next = tp->free_jobs->next;
            if (tp->free_jobs->allocated) tvx_free(tp->free_jobs);
            tp->free_jobs = next;
        }
        tvx_free(tp->job_storage);

        tvx_cond_destroy(tp->cond);
    }
    tvx_mutex_destroy(tp->mutex);
    tvx_tls_destroy(tp->tls);
    tvx_free(tp);
}
