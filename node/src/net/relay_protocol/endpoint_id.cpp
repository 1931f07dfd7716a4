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

}  // namespace

bool is_valid_endpoint_id(const EndpointId& id) {
  // RFC 8032, 5.1.3: y is the little-endian number without its top bit, which is the sign of x.
  std::array<std::uint8_t, 32> big_endian{};
  std::reverse_copy(id.begin(), id.end(), big_endian.begin());
  const bool x_negative = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7f;

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
  auto p = big_number(), y = big_number(), d = big_number(), y2 = big_number(), u = big_number(), v = big_number(),
       x2 = big_number(), exponent = big_number(), legendre = big_number(), scratch = big_number();
  if (!context) throw std::bad_alloc();
  BN_CTX* ctx = context.get();
  bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19);
  ok = ok && BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), y.get());
  if (!ok) throw std::bad_alloc();
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666
  ok = BN_set_word(scratch.get(), 121666) && BN_mod_inverse(d.get(), scratch.get(), p.get(), ctx) &&
       BN_set_word(scratch.get(), 121665) && BN_mod_mul(d.get(), d.get(), scratch.get(), p.get(), ctx) &&
       BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx);
  // x^2 = (y^2 - 1) / (d y^2 + 1); d y^2 + 1 is never 0, d being no square.
  ok = ok && BN_mod_sqr(y2.get(), y.get(), p.get(), ctx) && BN_one(scratch.get()) &&
       BN_mod_sub(u.get(), y2.get(), scratch.get(), p.get(), ctx) &&
       BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx) &&
       BN_mod_add(v.get(), v.get(), scratch.get(), p.get(), ctx) && BN_mod_inverse(v.get(), v.get(), p.get(), ctx) &&
       BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx);
  if (!ok) throw std::bad_alloc();
  if (BN_is_zero(x2.get())) return !x_negative;
  // A point exists exactly when x^2 is a square: x2^((p - 1) / 2) = 1.
  ok = BN_sub(exponent.get(), p.get(), BN_value_one()) && BN_rshift1(exponent.get(), exponent.get()) &&
       BN_mod_exp(legendre.get(), x2.get(), exponent.get(), p.get(), ctx);
  if (!ok) throw std::bad_alloc();
  return BN_is_one(legendre.get());
}

}  // namespace vortan::net::relay_protocol
