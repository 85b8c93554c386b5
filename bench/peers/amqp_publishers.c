/* Many publishers at once against the peer broker on loopback: P processes, each on its own
   connection, publish N persistent messages of SIZE bytes to one durable queue and wait for the
   publisher confirm of each before the next (a put and commit each), as the queue manager's
   benchmark of many applications on one queue does. The clock runs from the moment every
   publisher is connected and ready until the last confirm. Prints: publishers, messages, size,
   confirmed messages a second in all. */
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *kQueue = "bench.publishers";

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static amqp_connection_state_t open_channel(void) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t *s = amqp_tcp_socket_new(c);
  if (s == NULL || amqp_socket_open(s, "127.0.0.1", 5672)) { fprintf(stderr, "cannot connect\n"); exit(1); }
  if (amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type != AMQP_RESPONSE_NORMAL) {
    fprintf(stderr, "login failed\n");
    exit(1);
  }
  amqp_channel_open(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) { fprintf(stderr, "channel failed\n"); exit(1); }
  return c;
}

static int wait_ack(amqp_connection_state_t c, uint64_t tag) {
  for (;;) {
    amqp_frame_t f;
    if (amqp_simple_wait_frame(c, &f) != AMQP_STATUS_OK) return -1;
    if (f.frame_type != AMQP_FRAME_METHOD) continue;
    if (f.payload.method.id == AMQP_BASIC_NACK_METHOD) return -1;
    if (f.payload.method.id == AMQP_BASIC_ACK_METHOD &&
        ((amqp_basic_ack_t *)f.payload.method.decoded)->delivery_tag >= tag)
      return 0;
  }
}

static int publish(long n, int size, int ready, int go) {
  amqp_connection_state_t c = open_channel();
  amqp_confirm_select(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) return 1;
  char *body = malloc(size);
  memset(body, 'x', size);
  amqp_bytes_t msg = {(size_t)size, body};
  amqp_basic_properties_t props;
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.delivery_mode = 2;
  char b = 0;
  if (write(ready, "r", 1) != 1 || read(go, &b, 1) != 1) return 1;
  for (long i = 1; i <= n; i++)
    if (amqp_basic_publish(c, 1, amqp_empty_bytes, amqp_cstring_bytes(kQueue), 0, 0, &props, msg) || wait_ack(c, i))
      return 1;
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 4) { fprintf(stderr, "usage: %s PUBLISHERS N SIZE\n", argv[0]); return 2; }
  const int publishers = atoi(argv[1]);
  const long n = atol(argv[2]);
  const int size = atoi(argv[3]);
  if (publishers <= 0 || n <= 0 || size <= 0) { fprintf(stderr, "PUBLISHERS, N and SIZE must be positive\n"); return 2; }
  amqp_connection_state_t c = open_channel();
  amqp_queue_delete(c, 1, amqp_cstring_bytes(kQueue), 0, 0);
  amqp_get_rpc_reply(c);
  amqp_queue_declare(c, 1, amqp_cstring_bytes(kQueue), 0, 1, 0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) { fprintf(stderr, "declare failed\n"); return 1; }
  int ready[2], go[2];
  if (pipe(ready) || pipe(go)) return 1;
  for (int p = 0; p < publishers; p++) {
    pid_t pid = fork();
    if (pid < 0) { perror("fork"); return 1; }
    if (pid == 0) _exit(publish(n, size, ready[1], go[0]));
  }
  for (int p = 0; p < publishers; p++) {
    char b;
    if (read(ready[0], &b, 1) != 1) { fprintf(stderr, "a publisher did not get ready\n"); return 1; }
  }
  const double t0 = now();
  for (int p = 0; p < publishers; p++)
    if (write(go[1], "g", 1) != 1) return 1;
  int failed = 0;
  for (int p = 0; p < publishers; p++) {
    int status = 0;
    if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
  }
  const double t = now() - t0;
  amqp_queue_delete(c, 1, amqp_cstring_bytes(kQueue), 0, 0);
  amqp_get_rpc_reply(c);
  if (failed) { fprintf(stderr, "%d publishers failed\n", failed); return 1; }
  printf("publishers %d n %ld size %d confirmed_msgs_per_s %.0f\n", publishers, n, size, publishers * n / t);
  return 0;
}
