// Locks, per-thread storage and the worker pool. Jobs count what they see
// with atomics; gates hold jobs back so that queue states are exact rather
// than timing-dependent.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "thread.h"

namespace {

using namespace std::chrono_literals;

// A lost wake-up shows as a hang; turn it into a failure with a reason.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lk(m_);
              if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "test did not finish within %lld s: pool deadlock\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Jobs pass one permit each; open() lets every later job through.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return open_ || permits_ > 0; });
        if (!open_) permits_--;
    }
    void release(int n) {
        {
            std::lock_guard<std::mutex> lk(m_);
            permits_ += n;
        }
        cv_.notify_all();
    }
    void open() {
        {
            std::lock_guard<std::mutex> lk(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int permits_ = 0;
    bool open_ = false;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Counters {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    Gate *gate = nullptr;
};

void counting_job(void *user_data, tvx_tls_t *) {
    auto *c = static_cast<Counters *>(user_data);
    c->started.fetch_add(1);
    if (c->gate != nullptr) c->gate->pass();
    c->finished.fetch_add(1);
}

struct ScopedPool {
    explicit ScopedPool(int n) : tp(tvx_thread_pool_create(n)) {}
    ~ScopedPool() { tvx_thread_pool_destroy(tp); }
    tvx_thread_pool_t *tp;
};

// ---------------------------------------------------------------- platform and wrappers

// The count is that of the processors this process may run on, so that
// ALL_CPUS under taskset starts no more threads than it has cores.
TEST(ThreadPlatform, CountsTheProcessorsOfTheAffinityMask) {
    EXPECT_EQ(tvx_has_thread_support(), TVX_TRUE);
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(tvx_get_num_cpus(), CPU_COUNT(&saved));
    EXPECT_LE(tvx_get_num_cpus(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    // Down to one allowed processor, then two where there are two.
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) allowed.push_back(c);
    for (size_t n = 1; n <= std::min<size_t>(2, allowed.size()); ++n) {
        cpu_set_t few;
        CPU_ZERO(&few);
        for (size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &few);
        ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
        EXPECT_EQ(tvx_get_num_cpus(), static_cast<int>(n));
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    }
}

// Every call on a null handle returns normally: run in a child, which must
// reach its exit.
TEST(ThreadWrappers, NullHandlesAreIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tvx_mutex_lock(nullptr);
            tvx_mutex_unlock(nullptr);
            tvx_mutex_destroy(nullptr);
            tvx_cond_signal(nullptr);
            tvx_cond_destroy(nullptr);
            tvx_thread_pool_destroy(nullptr);
            tvx_tls_destroy(nullptr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

struct Handshake {
    tvx_mutex_t *mutex;
    tvx_cond_t *cond;
    int stage = 0;
    int seen_user_value = 0;
};

void handshake_thread(void *user_data) {
    auto *h = static_cast<Handshake *>(user_data);
    tvx_mutex_lock(h->mutex);
    while (h->stage != 1) tvx_cond_wait(h->cond, h->mutex);
    h->stage = 2;
    tvx_cond_signal(h->cond);
    tvx_mutex_unlock(h->mutex);
}

TEST(ThreadWrappers, ThreadRunsWithItsDataAndCondHandsOver) {
    Watchdog wd(120s);
    Handshake h;
    h.mutex = tvx_mutex_create();
    h.cond = tvx_cond_create();
    ASSERT_NE(h.mutex, nullptr);
    ASSERT_NE(h.cond, nullptr);

    tvx_thread_t *t = tvx_thread_create(handshake_thread, &h);
    ASSERT_NE(t, nullptr);
    tvx_mutex_lock(h.mutex);
    h.stage = 1;
    tvx_cond_signal(h.cond);
    while (h.stage != 2) tvx_cond_wait(h.cond, h.mutex);
    tvx_mutex_unlock(h.mutex);
    tvx_thread_join(t);

    EXPECT_EQ(h.stage, 2);
    tvx_cond_destroy(h.cond);
    tvx_mutex_destroy(h.mutex);
}

// ---------------------------------------------------------------- per-thread storage

struct Tracked {
    int *free_calls;
};

void free_tracked(void *value) {
    auto *t = static_cast<Tracked *>(value);
    (*t->free_calls)++;
}

TEST(ThreadTls, ReplacingAValueFreesTheOldOneOnceAndDestroyFreesTheNewOnce) {
    tvx_tls_t *tls = tvx_tls_create();
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tvx_tls_get(tls, 0), nullptr);

    int first_frees = 0, second_frees = 0, other_frees = 0;
    Tracked first{&first_frees}, second{&second_frees}, other{&other_frees};

    ASSERT_TRUE(tvx_tls_set(tls, 0, &first, free_tracked));
    ASSERT_TRUE(tvx_tls_set(tls, 7, &other, free_tracked));
    ASSERT_TRUE(tvx_tls_set(tls, 0, &second, free_tracked));
    EXPECT_EQ(first_frees, 1);
    EXPECT_EQ(second_frees, 0);
    EXPECT_EQ(other_frees, 0);
    EXPECT_EQ(tvx_tls_get(tls, 0), &second);
    EXPECT_EQ(tvx_tls_get(tls, 7), &other);
    EXPECT_EQ(tvx_tls_get(tls, 1), nullptr);
    EXPECT_EQ(tls->key_val_count, 2);

    // A value without a free function is left alone on replacement.
    int plain = 0;
    ASSERT_TRUE(tvx_tls_set(tls, 3, &plain, nullptr));
    ASSERT_TRUE(tvx_tls_set(tls, 3, &plain, nullptr));
    EXPECT_EQ(tvx_tls_get(tls, 3), &plain);

    tvx_tls_destroy(tls);
    EXPECT_EQ(first_frees, 1);
    EXPECT_EQ(second_frees, 1);
    EXPECT_EQ(other_frees, 1);
}

// ---------------------------------------------------------------- zero-thread pool

struct InlineProbe {
    std::thread::id ran_on;
    tvx_tls_t *tls = nullptr;
    int runs = 0;
};

void inline_probe_job(void *user_data, tvx_tls_t *tls) {
    auto *p = static_cast<InlineProbe *>(user_data);
    p->ran_on = std::this_thread::get_id();
    p->tls = tls;
    p->runs++;
}

struct AtomicTracked {
    std::atomic<int> *free_calls;
    std::atomic<int> *uses_total;
    int uses = 0;
};

void free_atomic_tracked(void *value) {
    auto *t = static_cast<AtomicTracked *>(value);
    t->free_calls->fetch_add(1);
    t->uses_total->fetch_add(t->uses);
    delete t;
}

struct TlsUsers {
    std::atomic<int> free_calls{0};
    std::atomic<int> uses_total{0};
};

// Caches one object per thread under key 0, the way tier-1 keeps its context.
void tls_caching_job(void *user_data, tvx_tls_t *tls) {
    auto *u = static_cast<TlsUsers *>(user_data);
    auto *t = static_cast<AtomicTracked *>(tvx_tls_get(tls, 0));
    if (t == nullptr) {
        t = new AtomicTracked{&u->free_calls, &u->uses_total};
        if (!tvx_tls_set(tls, 0, t, free_atomic_tracked)) {
            delete t;
            return;
        }
    }
    t->uses++;
}

class ZeroThreadPool : public ::testing::TestWithParam<int> {};

TEST_P(ZeroThreadPool, RunsEveryJobInlineWithThePoolsOwnStorage) {
    tvx_thread_pool_t *tp = tvx_thread_pool_create(GetParam());
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tvx_thread_pool_get_thread_count(tp), 0);

    InlineProbe a, b;
    ASSERT_TRUE(tvx_thread_pool_submit_job(tp, inline_probe_job, &a));
    EXPECT_EQ(a.runs, 1);  // before submit returned
    EXPECT_EQ(a.ran_on, std::this_thread::get_id());
    ASSERT_NE(a.tls, nullptr);
    ASSERT_TRUE(tvx_thread_pool_submit_job(tp, inline_probe_job, &b));
    EXPECT_EQ(b.tls, a.tls);

    tvx_thread_pool_wait_completion(tp, 0);
    tvx_thread_pool_wait_completion(tp, 10);

    TlsUsers users;
    for (int i = 0; i < 5; i++) ASSERT_TRUE(tvx_thread_pool_submit_job(tp, tls_caching_job, &users));
    EXPECT_EQ(users.free_calls.load(), 0);
    tvx_thread_pool_destroy(tp);
    EXPECT_EQ(users.free_calls.load(), 1);
    EXPECT_EQ(users.uses_total.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Counts, ZeroThreadPool, ::testing::Values(0, -5));

// ---------------------------------------------------------------- worker pool

TEST(ThreadPool, ThousandJobsOnTwoWorkersAllRunUnderTheBackPressureLimit) {
    Watchdog wd(120s);
    ScopedPool pool(2);
    ASSERT_NE(pool.tp, nullptr);
    ASSERT_EQ(tvx_thread_pool_get_thread_count(pool.tp), 2);

    constexpr int kJobs = 1000;
    struct Job {
        std::atomic<int> runs{0};
        std::atomic<int> *finished;
    };
    std::atomic<int> finished{0};
    std::vector<Job> jobs(kJobs);
    for (auto &j : jobs) j.finished = &finished;

    auto job_fn = [](void *user_data, tvx_tls_t *) {
        auto *j = static_cast<Job *>(user_data);
        volatile unsigned sink = 0;  // a little work so that the queue fills
        for (unsigned k = 0; k < 20000; k++) sink = sink + k;
        j->runs.fetch_add(1);
        j->finished->fetch_add(1);
    };

    int worst_ahead = 0;
    for (int i = 0; i < kJobs; i++) {
        ASSERT_TRUE(tvx_thread_pool_submit_job(pool.tp, job_fn, &jobs[i]));
        // The job was queued while at most 200 earlier ones were unfinished;
        // work finished since then only lowers this count.
        int earlier_unfinished = i - finished.load();
        worst_ahead = std::max(worst_ahead, earlier_unfinished);
    }
    EXPECT_LE(worst_ahead, 200);

    tvx_thread_pool_wait_completion(pool.tp, 0);
    EXPECT_EQ(finished.load(), kJobs);
    for (int i = 0; i < kJobs; i++) ASSERT_EQ(jobs[i].runs.load(), 1) << "job " << i;
}

TEST(ThreadPool, SubmitterBlocksOnceTwoHundredJobsArePending) {
    Watchdog wd(120s);
    ScopedPool pool(2);
    ASSERT_NE(pool.tp, nullptr);

    Gate gate;
    Counters c;
    c.gate = &gate;
    std::atomic<int> submitted{0};
    std::thread submitter([&] {
        for (int i = 0; i < 300; i++) {
            if (!tvx_thread_pool_submit_job(pool.tp, counting_job, &c)) return;
            submitted.fetch_add(1);
        }
    });

    // Every job is held, so none finishes: 200 pending still admit one more,
    // 201 pending block the submitter.
    ASSERT_TRUE(eventually([&] { return submitted.load() >= 201; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(submitted.load(), 201);
    EXPECT_EQ(c.finished.load(), 0);

    gate.open();
    submitter.join();
    tvx_thread_pool_wait_completion(pool.tp, 0);
    EXPECT_EQ(submitted.load(), 300);
    EXPECT_EQ(c.finished.load(), 300);
}

TEST(ThreadPool, WaitWithThresholdReturnsWhileThatManyJobsRemain) {
    Watchdog wd(120s);
    ScopedPool pool(3);
    ASSERT_NE(pool.tp, nullptr);

    Gate gate;
    Counters c;
    c.gate = &gate;
    constexpr int kJobs = 30;
    for (int i = 0; i < kJobs; i++) ASSERT_TRUE(tvx_thread_pool_submit_job(pool.tp, counting_job, &c));

    std::atomic<bool> returned{false};
    std::atomic<int> finished_at_return{-1};
    std::thread waiter([&] {
        tvx_thread_pool_wait_completion(pool.tp, 10);
        finished_at_return.store(c.finished.load());
        returned.store(true);
    });

    // 11 jobs still pending: the waiter must stay blocked.
    gate.release(19);
    ASSERT_TRUE(eventually([&] { return c.finished.load() == 19; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load());

    // 10 pending: it returns although those 10 never finish until opened.
    gate.release(1);
    waiter.join();
    EXPECT_EQ(finished_at_return.load(), 20);
    EXPECT_EQ(c.finished.load(), 20);

    gate.open();
    tvx_thread_pool_wait_completion(pool.tp, -3);  // counts as 0
    EXPECT_EQ(c.finished.load(), kJobs);
}

TEST(ThreadPool, DestroyRunsEveryQueuedJobBeforeStopping) {
    Watchdog wd(120s);
    tvx_thread_pool_t *tp = tvx_thread_pool_create(2);
    ASSERT_NE(tp, nullptr);

    Gate gate;
    Counters c;
    c.gate = &gate;
    constexpr int kJobs = 50;
    for (int i = 0; i < kJobs; i++) ASSERT_TRUE(tvx_thread_pool_submit_job(tp, counting_job, &c));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        tvx_thread_pool_destroy(tp);
        destroyed.store(true);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(destroyed.load());
    EXPECT_LT(c.finished.load(), kJobs);

    gate.open();
    destroyer.join();
    EXPECT_EQ(c.started.load(), kJobs);
    EXPECT_EQ(c.finished.load(), kJobs);
}

TEST(ThreadPool, EachWorkerKeepsItsOwnStorageUntilThePoolIsDestroyed) {
    Watchdog wd(120s);
    constexpr int kWorkers = 3;
    constexpr int kJobs = 3000;
    tvx_thread_pool_t *tp = tvx_thread_pool_create(kWorkers);
    ASSERT_NE(tp, nullptr);

    struct Seen {
        std::mutex m;
        std::map<std::thread::id, std::set<tvx_tls_t *>> by_thread;
        std::map<tvx_tls_t *, std::set<std::thread::id>> by_tls;
        TlsUsers users;
    } seen;
    auto job_fn = [](void *user_data, tvx_tls_t *tls) {
        auto *s = static_cast<Seen *>(user_data);
        {
            std::lock_guard<std::mutex> lk(s->m);
            s->by_thread[std::this_thread::get_id()].insert(tls);
            s->by_tls[tls].insert(std::this_thread::get_id());
        }
        tls_caching_job(&s->users, tls);
    };

    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < kJobs / 3; i++) ASSERT_TRUE(tvx_thread_pool_submit_job(tp, job_fn, &seen));
        tvx_thread_pool_wait_completion(tp, 0);
    }
    EXPECT_EQ(seen.users.free_calls.load(), 0);  // cached values outlive the jobs

    size_t distinct_tls = seen.by_tls.size();
    EXPECT_GE(distinct_tls, 1U);
    EXPECT_LE(distinct_tls, static_cast<size_t>(kWorkers));
    EXPECT_EQ(seen.by_thread.size(), distinct_tls);
    EXPECT_EQ(seen.by_thread.count(std::this_thread::get_id()), 0U);
    for (auto &[tid, set] : seen.by_thread) EXPECT_EQ(set.size(), 1U);
    for (auto &[tls, set] : seen.by_tls) {
        EXPECT_NE(tls, nullptr);
        EXPECT_EQ(set.size(), 1U);
    }

    tvx_thread_pool_destroy(tp);
    // One cached value per worker storage that was used, each freed once,
    // and every job found its thread's value again.
    EXPECT_EQ(seen.users.free_calls.load(), static_cast<int>(distinct_tls));
    EXPECT_EQ(seen.users.uses_total.load(), kJobs);
}

// Workers go idle between every round; a wake-up lost between a worker's
// decision to sleep and its wait would leave a round unfinished.
TEST(ThreadPool, ManyShortRoundsNeverLoseAWakeUp) {
    Watchdog wd(120s);
    for (int workers : {1, 4}) {
        ScopedPool pool(workers);
        ASSERT_NE(pool.tp, nullptr);
        EXPECT_EQ(tvx_thread_pool_get_thread_count(pool.tp), workers);
        Counters c;
        for (int round = 1; round <= 300; round++) {
            for (int i = 0; i < 3; i++) ASSERT_TRUE(tvx_thread_pool_submit_job(pool.tp, counting_job, &c));
            tvx_thread_pool_wait_completion(pool.tp, 0);
            ASSERT_EQ(c.finished.load(), 3 * round);
        }
    }
}

TEST(ThreadPool, MostRecentlySubmittedJobRunsFirst) {
    Watchdog wd(120s);
    ScopedPool pool(1);
    ASSERT_NE(pool.tp, nullptr);

    struct Ordered {
        std::mutex m;
        std::vector<int> order;
        Gate gate;
        std::atomic<bool> first_started{false};
    } o;
    struct Item {
        Ordered *o;
        int id;
    };
    auto job_fn = [](void *user_data, tvx_tls_t *) {
        auto *it = static_cast<Item *>(user_data);
        if (it->id == 0) {
            it->o->first_started.store(true);
            it->o->gate.pass();
        }
        std::lock_guard<std::mutex> lk(it->o->m);
        it->o->order.push_back(it->id);
    };
    std::vector<Item> items;
    for (int i = 0; i < 4; i++) items.push_back({&o, i});

    ASSERT_TRUE(tvx_thread_pool_submit_job(pool.tp, job_fn, &items[0]));
    ASSERT_TRUE(eventually([&] { return o.first_started.load(); }));
    for (int i = 1; i < 4; i++) ASSERT_TRUE(tvx_thread_pool_submit_job(pool.tp, job_fn, &items[i]));
    o.gate.open();
    tvx_thread_pool_wait_completion(pool.tp, 0);
    EXPECT_EQ(o.order, (std::vector<int>{0, 3, 2, 1}));
}

// Jobs submitted with their data get a copy in their queue record: the
// submitter may reuse its own object at once, and each job sees what it
// was given, aligned for any type. Without workers the job gets the
// caller's object, before submission returns.
TEST(ThreadPool, JobDataTravelsAsACopyInTheQueueRecord) {
    Watchdog wd(120s);
    struct Payload {
        alignas(16) double value;
        std::atomic<int> *sum;
        int id;
    };
    auto job_fn = [](void *user_data, tvx_tls_t *) {
        auto *p = static_cast<Payload *>(user_data);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(p->value, p->id * 0.5);
        p->sum->fetch_add(p->id);
    };
    for (int workers : {0, 3}) {
        SCOPED_TRACE(workers);
        ScopedPool pool(workers);
        ASSERT_NE(pool.tp, nullptr);
        std::atomic<int> sum{0};
        Payload p{};
        p.sum = &sum;
        constexpr int kJobs = 2000;  // beyond what back-pressure lets be pending
        for (int i = 1; i <= kJobs; i++) {
            p.id = i;
            p.value = i * 0.5;
            ASSERT_TRUE(tvx_thread_pool_submit_job_data(pool.tp, job_fn, &p, sizeof p));
            if (workers == 0) {
                EXPECT_EQ(sum.load(), i * (i + 1) / 2);
            }
        }
        tvx_thread_pool_wait_completion(pool.tp, 0);
        EXPECT_EQ(sum.load(), kJobs * (kJobs + 1) / 2);
        char big[TVX_THREAD_POOL_JOB_DATA_SIZE + 1] = {};
        EXPECT_FALSE(tvx_thread_pool_submit_job_data(pool.tp, job_fn, big, sizeof big));
    }
}

// A group is waited for on its own: the wait returns once the group's jobs
// have run while a job outside it is still held, and the group can be used
// again. Without workers the jobs run at submission and the wait returns.
TEST(ThreadPool, GroupWaitReturnsWhileOtherJobsStillRun) {
    Watchdog wd(120s);
    struct Shared {
        Gate gate;
        std::atomic<bool> held_started{false}, held_done{false};
        std::atomic<int> ran{0};
    } sh;
    auto held = [](void *u, tvx_tls_t *) {
        auto *s = static_cast<Shared *>(u);
        s->held_started = true;
        s->gate.pass();
        s->held_done = true;
    };
    auto counted = [](void *u, tvx_tls_t *) { static_cast<Shared *>(u)->ran.fetch_add(1); };
    ScopedPool pool(2);
    ASSERT_NE(pool.tp, nullptr);
    ASSERT_TRUE(tvx_thread_pool_submit_job(pool.tp, held, &sh));
    ASSERT_TRUE(eventually([&] { return sh.held_started.load(); }));
    tvx_job_group_t group{};
    for (int round = 1; round <= 2; ++round) {
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(tvx_thread_pool_submit_job_in(pool.tp, &group, counted, &sh));
        tvx_thread_pool_wait_group(pool.tp, &group);
        EXPECT_EQ(sh.ran.load(), 300 * round);
        EXPECT_FALSE(sh.held_done.load());
    }
    sh.gate.open();
    tvx_thread_pool_wait_completion(pool.tp, 0);
    EXPECT_TRUE(sh.held_done.load());

    ScopedPool inline_pool(0);
    ASSERT_NE(inline_pool.tp, nullptr);
    tvx_job_group_t g0{};
    ASSERT_TRUE(tvx_thread_pool_submit_job_in(inline_pool.tp, &g0, counted, &sh));
    EXPECT_EQ(sh.ran.load(), 601);
    tvx_thread_pool_wait_group(inline_pool.tp, &g0);
}

// Work split over the pool: every item once, in chunks of whole units (the
// last excepted) and no shorter than min_items, no more parts than asked,
// threads or min_items allow, each part on one thread; without two threads,
// one call on the caller.
TEST(ThreadPool, RunRangesCoversEveryItemOnceInWholeUnits) {
    Watchdog wd(120s);
    struct Seen {
        std::mutex m;
        std::vector<int> hits;
        std::vector<std::pair<size_t, size_t>> chunks;
        std::map<TVX_UINT32, std::thread::id> parts;
        std::set<std::thread::id> threads;
    };
    auto fn = [](void *u, TVX_UINT32 part, size_t begin, size_t end) {
        auto *s = static_cast<Seen *>(u);
        std::lock_guard<std::mutex> lock(s->m);
        const auto [at, fresh] = s->parts.emplace(part, std::this_thread::get_id());
        EXPECT_TRUE(fresh || at->second == std::this_thread::get_id()) << "part " << part << " on two threads";
        for (size_t i = begin; i < end; ++i) ++s->hits[i];
        s->chunks.emplace_back(begin, end);
        s->threads.insert(std::this_thread::get_id());
    };
    struct Case {
        int threads;
        size_t n, max_parts, min_items, unit, want_parts;
    } cases[] = {
        {4, 1000, 4, 1, 1, 4}, {4, 1000, 64, 1, 1, 4}, {4, 1000, 2, 1, 1, 2}, {4, 3, 4, 1, 1, 3},
        {4, 1, 4, 1, 1, 1},    {4, 0, 4, 1, 1, 0},     {4, 24, 4, 8, 8, 3},   {4, 15, 4, 8, 8, 1},
        {4, 100, 4, 40, 1, 2}, {3, 67, 64, 1, 8, 3},   {1, 1000, 4, 1, 1, 1}, {0, 1000, 4, 1, 1, 1},
        {-1, 500, 4, 1, 1, 1}, {8, 4000, 8, 100, 8, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + " n " + std::to_string(c.n) + " max " +
                     std::to_string(c.max_parts) + " min " + std::to_string(c.min_items) + " unit " +
                     std::to_string(c.unit));
        ScopedPool pool(c.threads < 0 ? 0 : c.threads);
        tvx_thread_pool_t *tp = c.threads < 0 ? nullptr : pool.tp;  // -1: no pool at all
        Seen seen;
        seen.hits.assign(c.n, 0);
        tvx_thread_pool_run_ranges(tp, c.n, c.max_parts, c.min_items, c.unit, fn, &seen);
        EXPECT_TRUE(std::all_of(seen.hits.begin(), seen.hits.end(), [](int h) { return h == 1; }));
        EXPECT_GE(seen.parts.size(), 1u);
        EXPECT_LE(seen.parts.size(), std::max<size_t>(c.want_parts, 1));
        for (const auto &[part, thread] : seen.parts) EXPECT_LT(part, std::max<size_t>(c.want_parts, 1));
        if (c.want_parts <= 1) {
            EXPECT_EQ(seen.chunks.size(), 1u);
        }
        for (const auto &[begin, end] : seen.chunks) {
            EXPECT_EQ(begin % c.unit, 0u);
            if (end != c.n) {
                EXPECT_EQ(end % c.unit, 0u);
                EXPECT_GE(end - begin, c.min_items);
            }
        }
        // Part 0 is the caller, which takes chunks rather than wait idle
        // (the workers may have taken them all).
        if (seen.parts.count(0)) {
            EXPECT_EQ(seen.parts[0], std::this_thread::get_id());
        }
    }
}

}  // namespace

namespace {

// Workers held by other jobs do not hold up a split pass: the caller takes
// every chunk, and the parts it queued are taken back unstarted, so the pass
// ends while the workers are still held.
TEST(ThreadPool, RunRangesEndsOnTheCallerWhileEveryWorkerIsBusy) {
    Watchdog wd(120s);
    struct Shared {
        Gate gate;
        std::atomic<int> started{0};
    } sh;
    auto held = [](void *u, tvx_tls_t *) {
        auto *s = static_cast<Shared *>(u);
        s->started.fetch_add(1);
        s->gate.pass();
    };
    ScopedPool pool(2);
    ASSERT_NE(pool.tp, nullptr);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(tvx_thread_pool_submit_job(pool.tp, held, &sh));
    ASSERT_TRUE(eventually([&] { return sh.started.load() == 2; }));
    struct Seen {
        std::vector<int> hits = std::vector<int>(1000, 0);
        std::set<std::thread::id> threads;
    } seen;
    // Only the caller runs chunks here, so no lock is needed.
    auto fn = [](void *u, TVX_UINT32 part, size_t begin, size_t end) {
        auto *s = static_cast<Seen *>(u);
        EXPECT_EQ(part, 0u);
        for (size_t i = begin; i < end; ++i) ++s->hits[i];
        s->threads.insert(std::this_thread::get_id());
    };
    tvx_thread_pool_run_ranges(pool.tp, 1000, 4, 1, 1, fn, &seen);
    EXPECT_TRUE(std::all_of(seen.hits.begin(), seen.hits.end(), [](int h) { return h == 1; }));
    EXPECT_EQ(seen.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    sh.gate.open();
    tvx_thread_pool_wait_completion(pool.tp, 0);
}

}  // namespace
