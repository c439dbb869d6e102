/* Decides new flows at connect() and at each unconnected UDP send, in the
 * kernel, for the sockets of the service's network namespace: leave the flow
 * to the system, refuse it, or mark the socket so that the packet filter
 * hands it to the service. Programs are told apart by their executable file
 * (device and inode as the kernel sees them); one the service has not
 * classified yet goes to the service and is posted on the ring buffer. */
#include <linux/bpf.h>
#include <linux/in.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>

#include "platform/flow_class.h"

#define SOL_SOCKET 1
#define SO_MARK 36
#define ECONNREFUSED 111

/* Set by the loader before the program is loaded. */
const volatile __u32 own_mark = 0;     /* the service's own sockets */
const volatile __u32 service_mark = 0; /* flows handed to the service */
const volatile __u32 can_refuse = 0;   /* bpf_set_retval exists: refuse with ECONNREFUSED, not EPERM */
const volatile __u32 can_memo = 0;     /* sockets can carry storage of ours (the memo below) */
const volatile __u32 can_record = 0;   /* sockets' cookies can be read (the owners below) */
/* How a posted program's process is named to the service, which reads its
 * /proc entry: ZLV_POST_NONE (never posted: the service cannot see it), the
 * global process number (the service runs in the first PID namespace), or
 * the number in the service's own PID namespace, given by its device and
 * inode. The modes are in flow_class.h. */
const volatile __u32 post_mode = ZLV_POST_NONE;
const volatile __u64 pidns_dev = 0;
const volatile __u64 pidns_ino = 0;

/* Kernel structures, only the fields read here; CO-RE finds them. */
struct super_block {
  __u32 s_dev;
} __attribute__((preserve_access_index));
struct inode {
  unsigned long i_ino;
  __u32 i_generation;
  struct super_block *i_sb;
} __attribute__((preserve_access_index));
struct file {
  struct inode *f_inode;
} __attribute__((preserve_access_index));
struct mm_struct {
  struct file *exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
  struct mm_struct *mm;
  __u64 self_exec_id;
} __attribute__((preserve_access_index));

/* An executable file: device, inode and the inode's generation, so that a
 * file made later with a freed inode's number is another file. */
struct exe_key {
  __u64 ino;
  __u32 dev;
  __u32 igen;
  __u32 generation; /* of the maps */
  __u32 pad;
};

struct exe_event {
  __u64 ino;
  __u32 dev;
  __u32 igen;
  __u32 tgid;
  __u32 pad;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct zlv_config);
} config SEC(".maps");

/* Executable -> class, for both generations. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 2 * 4096);
  __type(key, struct exe_key);
  __type(value, __u32);
} exes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, ZLV_GENERATIONS * ZLV_MAX_CLASSES);
  __type(key, __u32);
  __type(value, struct zlv_class);
} classes SEC(".maps");

/* Destinations DNS answers gave names for (IPv4 as IPv4-mapped). */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, ZLV_MAX_LEARNED);
  __type(key, __u8[16]);
  __type(value, __u8);
} learned SEC(".maps");

/* Executables already posted, so that a busy unclassified program is posted
 * once and not with every connection. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 4096);
  __type(key, struct exe_key);
  __type(value, __u8);
} posted SEC(".maps");

/* Bumped by the service after every change that can turn a flow the
 * kernel left alone into one it must not leave alone: a new configuration
 * (rules, generation, the disabled flag, names unknown) or a newly learned
 * address. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} revision SEC(".maps");

/* The last send of an unconnected socket that was left alone: to where, by
 * which process and exec of it, under which revision. A bulk send to one
 * destination then skips the program's reads of the executable and the
 * rules. exec() changes the process's exec count and its address space, so
 * a socket kept across exec() is decided again. */
struct send_memo {
  __u8 addr[16];
  __u16 port;
  __u16 valid;
  __u32 revision;
  __u32 tgid;
  __u32 pad;
  __u64 exec_id;
  __u64 mm;
};

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct send_memo);
} memos SEC(".maps");

/* Who handed a socket to the service: the process that connected it or sent
 * on it (named as for a post) and its executable. The service reads it by
 * the socket's cookie instead of looking for the socket among every
 * process's descriptors. Cookies are never reused, so an old entry can only
 * name its own socket. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384); /* read within moments of the connect */
  __type(key, __u64);
  __type(value, struct zlv_owner);
} owners SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 64 * 1024);
} unclassified SEC(".maps");

/* The process as the service names it (see post_mode); 0 when it cannot. */
static __attribute__((always_inline)) __u32 service_tgid(void) {
  if (post_mode == ZLV_POST_GLOBAL) return (__u32)(bpf_get_current_pid_tgid() >> 32);
  if (post_mode == ZLV_POST_NS) {
    struct bpf_pidns_info ns = {};
    if (bpf_get_ns_current_pid_tgid(pidns_dev, pidns_ino, &ns, sizeof ns) == 0) return ns.tgid;
  }
  return 0;
}

static __attribute__((always_inline)) int memo_matches(const struct send_memo *m, const struct send_memo *now) {
  __u64 a0, a1, b0, b1;
  __builtin_memcpy(&a0, m->addr, 8);
  __builtin_memcpy(&a1, m->addr + 8, 8);
  __builtin_memcpy(&b0, now->addr, 8);
  __builtin_memcpy(&b1, now->addr + 8, 8);
  return m->valid && m->revision == now->revision && m->port == now->port && m->tgid == now->tgid &&
         m->exec_id == now->exec_id && m->mm == now->mm && a0 == b0 && a1 == b1;
}

/* `send`: an unconnected UDP send, which may repeat the last one. */
static __attribute__((always_inline)) int decide(struct bpf_sock_addr *ctx, struct zlv_flow *f, int send) {
  __u32 zero = 0;
  struct zlv_config *cfg = bpf_map_lookup_elem(&config, &zero);
  if (!cfg || cfg->netns_cookie == 0 || bpf_get_netns_cookie(ctx) != cfg->netns_cookie) return 1;

  struct send_memo now = {};
  struct send_memo *memo = 0;
  if (send && can_memo) {
    /* The revision before anything else is read: a memo is kept only when
     * it is unchanged at the end, so that a change during this decision
     * leaves no memo behind. */
    __u32 *rev = bpf_map_lookup_elem(&revision, &zero);
    struct bpf_sock *sk = ctx->sk;
    if (rev && sk) {
      now.revision = *rev;
      now.port = f->port;
      now.valid = 1;
      __builtin_memcpy(now.addr, f->addr, 16);
      now.tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
      struct task_struct *t = (struct task_struct *)bpf_get_current_task();
      now.exec_id = BPF_CORE_READ(t, self_exec_id);
      now.mm = (__u64)BPF_CORE_READ(t, mm);
      memo = bpf_sk_storage_get(&memos, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
      if (memo && memo_matches(memo, &now)) return 1;
    }
  }

  int mark = 0;
  if (bpf_getsockopt(ctx, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) mark = 0;
  if ((__u32)mark == own_mark) return 1;

  struct exe_key key = {};
  key.generation = cfg->generation;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  /* The inode once, then its fields: each read of kernel memory costs. */
  struct inode *inode = BPF_CORE_READ(task, mm, exe_file, f_inode);
  if (inode) {
    key.ino = BPF_CORE_READ(inode, i_ino);
    key.dev = BPF_CORE_READ(inode, i_sb, s_dev);
    key.igen = BPF_CORE_READ(inode, i_generation);
  }

  const struct zlv_class *c = 0;
  if (key.ino != 0) {
    __u32 *id = bpf_map_lookup_elem(&exes, &key);
    if (id && *id < ZLV_MAX_CLASSES) {
      __u32 slot = (key.generation & 1) * ZLV_MAX_CLASSES + *id;
      c = bpf_map_lookup_elem(&classes, &slot);
    }
  }
  /* Only the rules of a class look at learned names. */
  if (c) f->learned = bpf_map_lookup_elem(&learned, f->addr) != 0;

  int verdict = zlv_decide(cfg, c, f);
  if (memo) {
    __u32 *rev = bpf_map_lookup_elem(&revision, &zero);
    if (verdict == ZLV_LEAVE && rev && *rev == now.revision)
      *memo = now;
    else
      memo->valid = 0;
  }
  if (verdict == ZLV_SERVICE && !c && key.ino != 0 && cfg->rules && !cfg->disabled && post_mode != ZLV_POST_NONE) {
    /* Posted only when the service can find the process: a process of
     * another PID namespace it cannot see stays the service's, unposted. */
    __u32 tgid = service_tgid();
    key.generation = 0;
    if (tgid != 0 && bpf_map_update_elem(&posted, &key, &zero, BPF_NOEXIST) == 0) {
      struct exe_event ev = {key.ino, key.dev, key.igen, tgid, 0};
      /* A full ring loses the post: forgotten, so the next flow posts again. */
      if (bpf_ringbuf_output(&unclassified, &ev, sizeof ev, 0) != 0) bpf_map_delete_elem(&posted, &key);
    }
  }
  if (verdict == ZLV_LEAVE) return 1;
  if (verdict == ZLV_REFUSE) {
    if (can_refuse) bpf_set_retval(-ECONNREFUSED);
    return 0;
  }
  /* To the service. A mark of another program's is kept: the packet filter
   * hands every marked flow but our own to the service. */
  if (can_record && key.ino != 0 && (__u32)mark != service_mark) {
    struct zlv_owner o = {key.ino, key.dev, key.igen, service_tgid(), 0};
    __u64 cookie = bpf_get_socket_cookie(ctx);
    if (o.tgid != 0 && cookie != 0) bpf_map_update_elem(&owners, &cookie, &o, BPF_ANY);
  }
  if (mark == 0) {
    int m = (int)service_mark;
    /* A flow that cannot be handed to the service is refused, never let by. */
    if (bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &m, sizeof m) != 0) return 0;
  }
  return 1;
}

static __attribute__((always_inline)) void flow4(struct bpf_sock_addr *ctx, struct zlv_flow *f) {
  __u32 a = ctx->user_ip4;
  f->addr[10] = 0xff;
  f->addr[11] = 0xff;
  __builtin_memcpy(&f->addr[12], &a, 4);
  f->port = __builtin_bswap16((__u16)ctx->user_port);
}

static __attribute__((always_inline)) void flow6(struct bpf_sock_addr *ctx, struct zlv_flow *f) {
  __u32 a[4];
  a[0] = ctx->user_ip6[0];
  a[1] = ctx->user_ip6[1];
  a[2] = ctx->user_ip6[2];
  a[3] = ctx->user_ip6[3];
  __builtin_memcpy(f->addr, a, 16);
  f->port = __builtin_bswap16((__u16)ctx->user_port);
}

SEC("cgroup/connect4")
int zlv_connect4(struct bpf_sock_addr *ctx) {
  struct zlv_flow f = {};
  if (ctx->protocol != IPPROTO_TCP && ctx->protocol != IPPROTO_UDP) return 1;
  f.tcp = ctx->protocol == IPPROTO_TCP;
  flow4(ctx, &f);
  return decide(ctx, &f, 0);
}

SEC("cgroup/connect6")
int zlv_connect6(struct bpf_sock_addr *ctx) {
  struct zlv_flow f = {};
  if (ctx->protocol != IPPROTO_TCP && ctx->protocol != IPPROTO_UDP) return 1;
  f.tcp = ctx->protocol == IPPROTO_TCP;
  flow6(ctx, &f);
  return decide(ctx, &f, 0);
}

SEC("cgroup/sendmsg4")
int zlv_sendmsg4(struct bpf_sock_addr *ctx) {
  struct zlv_flow f = {};
  flow4(ctx, &f);
  return decide(ctx, &f, 1);
}

SEC("cgroup/sendmsg6")
int zlv_sendmsg6(struct bpf_sock_addr *ctx) {
  struct zlv_flow f = {};
  flow6(ctx, &f);
  return decide(ctx, &f, 1);
}

char LICENSE[] SEC("license") = "GPL";
