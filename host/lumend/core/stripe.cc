#include "core/stripe.h"

#include <algorithm>
#include <cmath>

namespace lumend {

std::vector<Stripe> stripeLayout(int height, int count) {
  int n = std::min(height / 16, count);
  if (height < 16 || n <= 1) return {Stripe{0, 0, height}};

  const int unit = 16 * static_cast<int>(std::ceil(static_cast<double>(height) / n * 0.0625));
  std::vector<Stripe> stripes;
  int rowSum = 0;
  for (int id = 0; n > 0; --n) {
    int rows = height - rowSum;
    if (n > 1) rows = std::min(rows, unit);
    if (rows <= 0) break;
    stripes.push_back(Stripe{id, rowSum, rows});
    ++id;
    rowSum += rows;
  }
  return stripes;
}

}  // namespace lumend
