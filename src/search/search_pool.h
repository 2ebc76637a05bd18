#pragma once
// The process-wide worker pool of the content search: one worker per
// processor this process may run on (its affinity mask), shared by every
// search. A parallel for-each hands out indexes in chunks from one atomic
// counter; idle workers take the next chunk of whichever job is first in line.
#include <cstddef>
#include <functional>

namespace qm::search {

// Runs fn(worker, i) for every i in [0, n) on the pool and waits for all.
// `worker` is the running worker's number, for per-worker scratch space.
void parallel_for_each(size_t n, const std::function<void(size_t worker, size_t i)>& fn);
size_t search_pool_size();

}  // namespace qm::search
