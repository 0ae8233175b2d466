#pragma once

#include <cstdint>

namespace tensor {

class Array;
struct Slice;
struct Index;
struct float16_t;
struct bfloat16_t;
enum class Dtype : uint8_t;


}  // namespace tensor
