#pragma once

#include <string>
#include <string_view>
#include <vector>

// The system's list of strings (REG_MULTI_SZ data, a volume's path names, a
// device name's targets): each string followed by a zero character, and one
// more zero after the last.
namespace multi_string {

// `strings` joined so; an empty list is a single zero.
std::u16string join(const std::vector<std::u16string>& strings);
// The strings of `units`, up to the empty one that ends them, or to the end
// of `units` where no empty one does.
std::vector<std::u16string> split(std::u16string_view units);

}  // namespace multi_string
