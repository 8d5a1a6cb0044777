"""What the tests, the fault campaign (bench/chaos), the benchmarks and the
demo share, found through PYTHONPATH=tests/support:scripts/lib (set once by
the CMake test definitions and the run scripts):

  harness        the program run from outside (Program, ProgramTestCase),
                 psql against a cluster (Postgres), BMRS publication
                 (publish), the local update service, ports
  subscriber     the WebSocket subscriber application (Subscriber)
  iris_standin   the local IRIS stand-in: queues, publication, status, its
                 process; an AMQP client of its own (python3-proton)
  bmrs_messages, iris_messages  messages shaped like each feed's
  broker         BMRS backlogs on the broker and durable subscriptions
  timed_program, proc_stats  what the benchmarks time and measure
  ws_client      the message server's tests' probe (a script): plain HTTP,
                 one WebSocket connection, a subscriber that stops reading
"""
