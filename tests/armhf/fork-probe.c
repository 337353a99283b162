/* Whether qemu-user runs the child of fork() in a dynamically linked ARM
   program: exits 3 where it does; 100 + the signal that ended the child
   where it does not (111 on some hosts: SIGSEGV inside qemu). */
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
    pid_t p = fork();
    if (p == 0) _exit(3);
    int st;
    if (p < 0 || waitpid(p, &st, 0) != p) return 1;
    return WIFSIGNALED(st) ? 100 + WTERMSIG(st) : WEXITSTATUS(st);
}
