// map_timer PROGRAM [ARG...]: starts PROGRAM on $DISPLAY and prints the
// milliseconds from just before its exec to the first top-level window it
// maps (MapNotify on the root window; run it with no window manager and no
// other client), then ends it. Exit status 1 when no window shows in 30 s.
#include <X11/Xlib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* display = XOpenDisplay(NULL);
  if (!display) return 2;
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int fd = ConnectionNumber(display), found = 0;
  double mapped = 0;
  while (!found && now_ms() - start < 30000) {
    while (!found && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(display)) {
        mapped = now_ms();
        found = 1;
      }
    }
    if (!found) {
      fd_set read;
      FD_ZERO(&read);
      FD_SET(fd, &read);
      struct timeval wait = {0, 100000};
      select(fd + 1, &read, NULL, NULL, &wait);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
  if (!found) return 1;
  printf("%.3f\n", mapped - start);
  return 0;
}
