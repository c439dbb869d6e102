/* The verdict of a compiled rule class for one new flow. Plain C, written
 * once: the kernel program that decides at connect() and the tests that
 * compare it with the service's own decision both compile this header.
 *
 * A class is the ordered list of the rules that can apply to one program;
 * the service compiles it from the published rule set, the kernel only looks
 * it up and walks it. Whatever the kernel cannot decide for certain is
 * answered "to the service". */
#ifndef ZLV_FLOW_CLASS_H
#define ZLV_FLOW_CLASS_H

#ifdef __bpf__
#include <linux/types.h>
typedef __u8 zlv_u8;
typedef __u16 zlv_u16;
typedef __u32 zlv_u32;
typedef __u64 zlv_u64;
#define ZLV_INLINE static __attribute__((always_inline)) inline
#else
#include <stdint.h>
typedef uint8_t zlv_u8;
typedef uint16_t zlv_u16;
typedef uint32_t zlv_u32;
typedef uint64_t zlv_u64;
#define ZLV_INLINE static inline
#endif

enum {
  ZLV_LEAVE = 0,   /* the system carries the flow; nothing is touched */
  ZLV_REFUSE = 1,  /* a block rule: the connect fails at once */
  ZLV_SERVICE = 2, /* marked, and redirected to the service */
};

/* Bounds that keep the kernel's walk short. A rule with more entries than
 * fit is compiled as ZLV_SERVICE for every flow of its protocol, and so is
 * everything past the last rule a class can hold. */
#define ZLV_MAX_RULES 24
#define ZLV_MAX_PORTS 6
#define ZLV_MAX_V4 6
#define ZLV_MAX_V6 3
/* Classes per generation of the maps, and the number of generations. */
#define ZLV_MAX_CLASSES 256
/* How the kernel names a posted program's process to the service: not at
 * all, by its global number, or by its number in the service's PID namespace. */
#define ZLV_POST_NONE 0
#define ZLV_POST_GLOBAL 1
#define ZLV_POST_NS 2
/* Destinations with learned names the kernel keeps at once. */
#define ZLV_MAX_LEARNED 65536
#define ZLV_GENERATIONS 2

struct zlv_rule {
  zlv_u8 action;      /* ZLV_LEAVE, ZLV_REFUSE or ZLV_SERVICE when the rule applies */
  zlv_u8 tcp;         /* 1: a rule of TCP flows, 0: of UDP flows */
  zlv_u8 any_port;    /* no port list */
  zlv_u8 any_target;  /* no target list */
  zlv_u8 nports, nv4, nv6;
  zlv_u8 names;       /* host-name patterns among the targets */
  zlv_u16 port_lo[ZLV_MAX_PORTS], port_hi[ZLV_MAX_PORTS];
  zlv_u32 v4_lo[ZLV_MAX_V4], v4_hi[ZLV_MAX_V4]; /* host order */
  zlv_u8 v6_lo[ZLV_MAX_V6][16], v6_hi[ZLV_MAX_V6][16];
};

struct zlv_class {
  zlv_u32 nrules;
  zlv_u32 pad;
  struct zlv_rule rules[ZLV_MAX_RULES];
};

/* One flow: the destination as an IPv6 address (IPv4 as IPv4-mapped), its
 * port in host order, the protocol, and whether DNS answers gave names for
 * the destination. */
struct zlv_flow {
  zlv_u8 addr[16];
  zlv_u16 port;
  zlv_u8 tcp;
  zlv_u8 learned;
};

/* What every decision needs besides the class: one entry, swapped whole. */
struct zlv_config {
  zlv_u64 netns_cookie; /* only sockets of this network namespace are decided */
  zlv_u32 generation;   /* which half of the exe and class maps is current */
  zlv_u32 rules;        /* a rule set is published */
  zlv_u32 disabled;     /* proxying is switched off */
  zlv_u32 names_unknown; /* the learned addresses did not all fit: treat every one as learned */
};

/* The process that handed a socket to the service and its executable
 * (device and inode as the kernel keeps them), by the socket's cookie. */
struct zlv_owner {
  zlv_u64 ino;
  zlv_u32 dev;
  zlv_u32 igen;
  zlv_u32 tgid;
  zlv_u32 pad;
};

ZLV_INLINE int zlv_flow_v4(const struct zlv_flow *f, zlv_u32 *v4) {
  const zlv_u8 *a = f->addr;
  int i;
  for (i = 0; i < 10; i++)
    if (a[i] != 0) return 0;
  if (a[10] != 0xff || a[11] != 0xff) return 0;
  *v4 = ((zlv_u32)a[12] << 24) | ((zlv_u32)a[13] << 16) | ((zlv_u32)a[14] << 8) | a[15];
  return 1;
}

/* Byte order of two IPv6 addresses: <0, 0, >0. */
ZLV_INLINE int zlv_cmp16(const zlv_u8 *a, const zlv_u8 *b) {
  int i;
  for (i = 0; i < 16; i++)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

ZLV_INLINE int zlv_loopback(const struct zlv_flow *f) {
  zlv_u32 v4;
  int i;
  if (zlv_flow_v4(f, &v4)) return (v4 >> 24) == 127;
  for (i = 0; i < 15; i++)
    if (f->addr[i] != 0) return 0;
  return f->addr[15] == 1;
}

/* 247.128.0.0/9, where the service's pseudo addresses live. */
ZLV_INLINE int zlv_pseudo(const struct zlv_flow *f) {
  zlv_u32 v4;
  return zlv_flow_v4(f, &v4) && (v4 >> 23) == (0xF780u >> 7);
}

enum { ZLV_NO = 0, ZLV_YES = 1, ZLV_MAYBE = 2 };

ZLV_INLINE int zlv_rule_matches(const struct zlv_rule *r, const struct zlv_flow *f, int learned) {
  zlv_u32 v4;
  int i, ok = r->any_port;
  if (r->tcp != f->tcp) return ZLV_NO;
  for (i = 0; i < ZLV_MAX_PORTS && !ok; i++)
    if (i < r->nports && r->port_lo[i] <= f->port && f->port <= r->port_hi[i]) ok = 1;
  if (!ok) return ZLV_NO;
  if (r->any_target) return ZLV_YES;
  if (zlv_flow_v4(f, &v4)) {
    for (i = 0; i < ZLV_MAX_V4; i++)
      if (i < r->nv4 && r->v4_lo[i] <= v4 && v4 <= r->v4_hi[i]) return ZLV_YES;
  } else {
    for (i = 0; i < ZLV_MAX_V6; i++)
      if (i < r->nv6 && zlv_cmp16(r->v6_lo[i], f->addr) <= 0 && zlv_cmp16(f->addr, r->v6_hi[i]) <= 0)
        return ZLV_YES;
  }
  /* A host-name pattern can only match a destination that names were learned for. */
  return r->names && learned ? ZLV_MAYBE : ZLV_NO;
}

/* The verdict for a flow; `c` is the program's class, or null when the
 * program is not classified (yet). */
ZLV_INLINE int zlv_decide(const struct zlv_config *cfg, const struct zlv_class *c, const struct zlv_flow *f) {
  int learned = f->learned || cfg->names_unknown;
  zlv_u32 i, n;
  if (zlv_loopback(f)) return ZLV_LEAVE;
  if (zlv_pseudo(f)) return ZLV_SERVICE;
  if (!f->tcp && f->port == 53) return ZLV_SERVICE; /* DNS is answered by the service */
  if (cfg->disabled || !cfg->rules) return ZLV_LEAVE;
  if (!c) return ZLV_SERVICE;
  n = c->nrules;
  for (i = 0; i < ZLV_MAX_RULES; i++) {
    const struct zlv_rule *r = &c->rules[i];
    int m;
    if (i >= n) break;
    m = zlv_rule_matches(r, f, learned);
    if (m == ZLV_NO) continue;
    if (m == ZLV_MAYBE) return ZLV_SERVICE;
    /* Refused UDP is dropped by the service, datagram by datagram. */
    if (r->action == ZLV_REFUSE && !f->tcp) return ZLV_SERVICE;
    return r->action;
  }
  return ZLV_LEAVE;
}

#endif
