#include "internal/server/body_prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "internal/common/large_buffer.h"

namespace orvn::server::detail {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Fresh anonymous memory, as a large body gets it.
struct Fresh {
  explicit Fresh(size_t n) : size(n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~Fresh() {
    if (data) munmap(data, size);
  }
  Fresh(const Fresh&) = delete;
  Fresh& operator=(const Fresh&) = delete;

  // The pages of the memory that are in RAM.
  size_t Resident() const {
    std::vector<unsigned char> in((size + kPage - 1) / kPage);
    if (mincore(data, size, in.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
  }

  char* data = nullptr;
  const size_t size;
};

// The memory is in RAM once it has run, and what a reader wrote into its
// first half meanwhile, from the front as a body's reads do, is all still
// there; the rest reads as zeros.
TEST(BodyPrefaultTest, FaultsInTheMemoryAndKeepsWhatIsWrittenMeanwhile) {
  Fresh probe(kPage);
  if (!FaultInForWrite(probe.data, kPage)) GTEST_SKIP() << "the kernel cannot fault in ahead";
  Fresh m(size_t{24} << 20);
  ASSERT_NE(m.data, nullptr);
  auto mark = [](size_t at) { return static_cast<char>(at / kPage % 251 + 1); };
  BodyPrefault prefault(m.data, m.size);
  std::thread runner([&] { prefault.Run(); });
  for (size_t at = 0; at < m.size / 2; at += kPage) m.data[at] = mark(at);
  runner.join();
  EXPECT_EQ(m.Resident(), m.size / kPage);
  size_t wrong = 0;
  for (size_t at = 0; at < m.size; at += kPage) {
    wrong += m.data[at] != (at < m.size / 2 ? mark(at) : 0) || m.data[at + 1] != 0;
  }
  EXPECT_EQ(wrong, 0u);
}

// Once stopped it touches the memory no more, which may then be freed.
TEST(BodyPrefaultTest, TouchesNothingOnceStopped) {
  Fresh m(size_t{8} << 20);
  ASSERT_NE(m.data, nullptr);
  BodyPrefault prefault(m.data, m.size);
  prefault.Stop();
  prefault.Run();
  EXPECT_EQ(m.Resident(), 0u);
}

}  // namespace
}  // namespace orvn::server::detail
