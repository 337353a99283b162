/* A qemu-user plugin that counts the guest instructions executed and, each
 * time the guest enters its marker function, appends the count so far to a
 * file: the guest then reads the counts between its marks back from that
 * file and prints them. The marker is found by its symbol in the guest
 * program (qemu resolves symbols of the main executable).
 *
 *   qemu-arm -plugin count_plugin.so,out=FILE[,mark=SYMBOL] program ...
 *
 * SYMBOL defaults to kvid_count_mark. The count is of the instructions of
 * every translation block entered, added inline (no call per block); one
 * vCPU only, which a qemu-user program without threads has. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qemu_plugin_api.h"

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static uint64_t executed;
static uint64_t marks;
static int out_fd = -1;
static const char *mark_name = "kvid_count_mark";
static uint64_t mark_at;  /* the marker's entry, once seen */
static int mark_seen;

static void on_mark(unsigned int vcpu, void *udata) {
    (void)vcpu;
    (void)udata;
    const uint64_t now = executed;
    marks++;
    if (write(out_fd, &now, sizeof now) != (ssize_t)sizeof now) {
        qemu_plugin_outs("count_plugin: cannot write a count\n");
        exit(1);
    }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, n);
    if (n == 0) return;
    const struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
    const char *sym = qemu_plugin_insn_symbol(first);
    if (!sym || strcmp(sym, mark_name) != 0) return;
    /* Only the block that starts at the marker's first instruction: the
     * lowest address seen inside it. The marker has no branch inside, so
     * its entry is the first block of it translated. */
    const uint64_t at = qemu_plugin_tb_vaddr(tb);
    if (!mark_seen) {
        mark_seen = 1;
        mark_at = at;
    }
    if (at == mark_at) qemu_plugin_register_vcpu_tb_exec_cb(tb, on_mark, QEMU_PLUGIN_CB_NO_REGS, NULL);
}

static void at_end(qemu_plugin_id_t id, void *udata) {
    (void)id;
    (void)udata;
    char line[160];
    snprintf(line, sizeof line, "count_plugin: %llu instructions, %llu marks%s\n", (unsigned long long)executed,
             (unsigned long long)marks, mark_seen ? "" : " (the marker was never entered)");
    if (!mark_seen) fputs(line, stderr);
    if (out_fd >= 0) close(out_fd);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
    if (info->system_emulation) {
        qemu_plugin_outs("count_plugin: for qemu-user only\n");
        return -1;
    }
    const char *out = NULL;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0)
            out = argv[i] + 4;
        else if (strncmp(argv[i], "mark=", 5) == 0)
            mark_name = argv[i] + 5;
        else {
            fprintf(stderr, "count_plugin: unknown argument '%s' (out=FILE, mark=SYMBOL)\n", argv[i]);
            return -1;
        }
    }
    if (!out) {
        fprintf(stderr, "count_plugin: no out=FILE given\n");
        return -1;
    }
    out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (out_fd < 0) {
        perror(out);
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, at_end, NULL);
    return 0;
}
