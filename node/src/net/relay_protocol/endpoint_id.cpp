#include "net/relay_protocol/endpoint_id.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>
#include <new>

namespace vortan::net::relay_protocol {

namespace {

using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BigNumber big_number() {
  BigNumber number(BN_new(), &BN_free);
  if (!number) throw std::bad_alloc();
  return number;
}

// The field and curve constants, and the arithmetic on affine points that the check needs.
struct Curve {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context{BN_CTX_new(), &BN_CTX_free};
  BigNumber p = big_number(), d = big_number();

  Curve() {
    if (!context) throw std::bad_alloc();
    auto scratch = big_number();
    // p = 2^255 - 19; d = -121665 / 121666
    const bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) && BN_set_word(scratch.get(), 121666) &&
                    BN_mod_inverse(d.get(), scratch.get(), p.get(), ctx()) && BN_set_word(scratch.get(), 121665) &&
                    BN_mod_mul(d.get(), d.get(), scratch.get(), p.get(), ctx()) &&
                    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx());
    if (!ok) throw std::bad_alloc();
  }

  BN_CTX* ctx() const { return context.get(); }

  // (x, y) + (x, y) on -x^2 + y^2 = 1 + d x^2 y^2. The addition law is complete (d is no square),
  // so no denominator is ever 0:
  //   x' = 2xy / (1 + d x^2 y^2),  y' = (y^2 + x^2) / (1 - d x^2 y^2)
  void double_point(BIGNUM* x, BIGNUM* y) const {
    auto xy = big_number(), dxy2 = big_number(), x2 = big_number(), y2 = big_number(), one = big_number(),
         top = big_number(), bottom = big_number();
    bool ok = BN_mod_mul(xy.get(), x, y, p.get(), ctx()) && BN_mod_sqr(dxy2.get(), xy.get(), p.get(), ctx()) &&
              BN_mod_mul(dxy2.get(), dxy2.get(), d.get(), p.get(), ctx()) && BN_mod_sqr(x2.get(), x, p.get(), ctx()) &&
              BN_mod_sqr(y2.get(), y, p.get(), ctx()) && BN_one(one.get());
    ok = ok && BN_mod_add(top.get(), xy.get(), xy.get(), p.get(), ctx()) &&
         BN_mod_add(bottom.get(), one.get(), dxy2.get(), p.get(), ctx()) &&
         BN_mod_inverse(bottom.get(), bottom.get(), p.get(), ctx()) &&
         BN_mod_mul(x, top.get(), bottom.get(), p.get(), ctx());
    ok = ok && BN_mod_add(top.get(), y2.get(), x2.get(), p.get(), ctx()) &&
         BN_mod_sub(bottom.get(), one.get(), dxy2.get(), p.get(), ctx()) &&
         BN_mod_inverse(bottom.get(), bottom.get(), p.get(), ctx()) &&
         BN_mod_mul(y, top.get(), bottom.get(), p.get(), ctx());
    if (!ok) throw std::bad_alloc();
  }
};

}  // namespace

bool is_valid_endpoint_id(const EndpointId& id) {
  // RFC 8032, 5.1.3: y is the little-endian number without its top bit, which is the sign of x.
  // The sign picks x or -x, which have the same order, so only y matters here.
  std::array<std::uint8_t, 32> big_endian{};
  std::reverse_copy(id.begin(), id.end(), big_endian.begin());
  big_endian[0] &= 0x7f;

  const Curve curve;
  BN_CTX* ctx = curve.ctx();
  const BIGNUM* p = curve.p.get();
  auto y = big_number(), y2 = big_number(), u = big_number(), v = big_number(), x2 = big_number(),
       exponent = big_number(), legendre = big_number(), one = big_number(), x = big_number();
  if (!BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), y.get()) || !BN_one(one.get())) {
    throw std::bad_alloc();
  }
  if (BN_cmp(y.get(), p) >= 0) return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1); d y^2 + 1 is never 0, d being no square.
  bool ok = BN_mod_sqr(y2.get(), y.get(), p, ctx) && BN_mod_sub(u.get(), y2.get(), one.get(), p, ctx) &&
            BN_mod_mul(v.get(), curve.d.get(), y2.get(), p, ctx) && BN_mod_add(v.get(), v.get(), one.get(), p, ctx) &&
            BN_mod_inverse(v.get(), v.get(), p, ctx) && BN_mod_mul(x2.get(), u.get(), v.get(), p, ctx);
  if (!ok) throw std::bad_alloc();
  if (BN_is_zero(x2.get())) {
    // x = 0: y = 1 (the neutral point) or y = -1 (of order 2), both of small order.
    return false;
  }
  // A point exists exactly when x^2 is a square: x2^((p - 1) / 2) = 1.
  ok = BN_sub(exponent.get(), p, BN_value_one()) && BN_rshift1(exponent.get(), exponent.get()) &&
       BN_mod_exp(legendre.get(), x2.get(), exponent.get(), p, ctx);
  if (!ok) throw std::bad_alloc();
  if (!BN_is_one(legendre.get())) return false;

  // A key of small order (one of the eight points whose order divides 8) verifies signatures made
  // without any secret, so it names no one. P has small order exactly when [8]P is the neutral
  // point (0, 1). x = x2^((p + 3) / 8), times sqrt(-1) = 2^((p - 1) / 4) when that squares to -x2.
  auto candidate = big_number(), check = big_number(), root_of_minus_one = big_number(), two = big_number();
  ok = BN_copy(exponent.get(), p) && BN_add_word(exponent.get(), 3) &&
       BN_rshift(exponent.get(), exponent.get(), 3) && BN_mod_exp(candidate.get(), x2.get(), exponent.get(), p, ctx) &&
       BN_mod_sqr(check.get(), candidate.get(), p, ctx);
  if (!ok) throw std::bad_alloc();
  if (BN_cmp(check.get(), x2.get()) != 0) {
    ok = BN_set_word(two.get(), 2) && BN_copy(exponent.get(), p) && BN_sub_word(exponent.get(), 1) &&
         BN_rshift(exponent.get(), exponent.get(), 2) &&
         BN_mod_exp(root_of_minus_one.get(), two.get(), exponent.get(), p, ctx) &&
         BN_mod_mul(candidate.get(), candidate.get(), root_of_minus_one.get(), p, ctx);
    if (!ok) throw std::bad_alloc();
  }
  if (!BN_copy(x.get(), candidate.get())) throw std::bad_alloc();
  for (int i = 0; i < 3; ++i) curve.double_point(x.get(), y.get());
  return !(BN_is_zero(x.get()) && BN_is_one(y.get()));
}

}  // namespace vortan::net::relay_protocol
