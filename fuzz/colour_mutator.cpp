// The target's mutator: a quarter of the mutations are libFuzzer's own on
// the whole input; the other three change the colour word of one set_light
// request on a battery or notifications device alone. The module decides by colour bytes (red before green
// before blue, a blue-only battery beside a lit notification, the green
// byte that starts a watcher), but a colour is 4 bytes of an input of
// dozens, where libFuzzer's mutations seldom land. On the word, most
// changes are single bits or bytes of one channel (mostly of a channel
// already lit: a level within the colour's class), which value profiling
// then follows towards the values the module compares with; some keep one
// channel and clear the rest, or set one channel alone to a random level,
// the colours on the rules' class boundaries; the rest are libFuzzer's own
// mutations on the word alone, its table of recent comparisons among them.
//
// The layout walked here is the input format at the top of lights_fuzz.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr size_t status_text_count = 7;  // lights_fuzz.cpp's status_texts
constexpr size_t light_name_count = 10;  // its light_names
constexpr size_t max_open = 8;
// Indices into light_names of the two lights that share the indicator.
constexpr uint8_t battery = 2, notifications = 4;

// A set_light request on a battery or notifications device, the ones the
// indicator's rules decide: where its colour word starts.
struct request {
  size_t colour;
};

std::vector<request> indicator_requests(const uint8_t* data, size_t size) {
  std::vector<request> found;
  int slots[max_open];
  for (int& s : slots) s = -1;
  size_t at = 0;
  auto byte = [&] { return at < size ? data[at++] : uint8_t{0}; };
  while (at < size) {
    switch (byte() % 8) {
      case 0: {
        const int name = byte() % light_name_count;
        for (int& s : slots) {
          if (s < 0) {
            if (name < 5) s = name;
            break;
          }
        }
        break;
      }
      case 1: slots[byte() % max_open] = -1; break;
      case 2: {
        const int light = slots[byte() % max_open];
        const bool raw_mode = byte() % 4 == 3;
        const size_t colour = at;
        at += 4 + (raw_mode ? 16 : 0);
        if (at <= size && (light == battery || light == notifications))
          found.push_back({colour});
        break;
      }
      case 3:
        if (byte() % (status_text_count + 1) == status_text_count) at += byte() % 65;
        break;
      case 4: at += 3; break;
      case 5: break;
      default: at += 1; break;  // time, starters
    }
  }
  return found;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand random(seed);
  const std::vector<request> requests = indicator_requests(data, size);
  if (random() % 4 == 0 || requests.empty()) {
    // libFuzzer leaves the length to a custom mutator: grow by a request at
    // most, so that inputs stay short and quick to run.
    return LLVMFuzzerMutate(data, size, std::min(max_size, size + 8));
  }
  const request& r = requests[random() % requests.size()];
  uint8_t* word = data + r.colour;
  const size_t channel = random() % 3;  // blue, green or red (little endian)
  // A channel already lit, where the colour has one: its level changes and
  // the colour's class (which channels are non-zero) stays, but for a flip
  // of its one set bit.
  size_t lit_channels[3];
  size_t lit = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (word[i] != 0) lit_channels[lit++] = i;
  }
  const size_t level_channel = lit > 0 ? lit_channels[random() % lit] : channel;
  switch (random() % 8) {
    case 0:
      for (size_t i = 0; i < 4; ++i) {
        if (i != channel) word[i] = 0;
      }
      break;
    case 1:
      // A colour of one channel alone, at any level: the module tells
      // colours apart by which channels are non-zero, and a level is what
      // one class's values differ by. Alpha cleared: the module never reads
      // it, so the word is then the value it compares, which libFuzzer's
      // table of recent comparisons can match.
      for (size_t i = 0; i < 4; ++i) word[i] = 0;
      word[channel] = static_cast<uint8_t>(1 + random() % 255);
      break;
    case 2: case 3: case 4:
      word[level_channel] = static_cast<uint8_t>(word[level_channel] ^ (1u << (random() % 8)));
      break;
    case 5:
      word[channel] = static_cast<uint8_t>(word[channel] ^ (1u << (random() % 8)));
      break;
    case 6:
      word[random() % 4] = static_cast<uint8_t>(random());
      break;
    default:
      LLVMFuzzerMutate(word, 4, 4);  // a shorter result keeps the last bytes
      break;
  }
  return size;
}
