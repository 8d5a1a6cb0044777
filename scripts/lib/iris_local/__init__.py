"""The local stand-in for Elexon's IRIS service, for tests and the demo.

IRIS is an Azure Service Bus queue (namespace elexon-insights-iris, host
elexon-insights-iris.servicebus.windows.net) reached over AMQP 1.0 with TLS,
opened with a token from Azure AD's client-credentials endpoint (tenant
4203b7a0-7773-4de5-b830-8b263a20426e). The stand-in plays both on loopback
so that the program's `iris` command can be tried end to end (README.md
says what it plays, how, and what in it is a guess):

  tokens.py   signs and checks the tokens; the HTTPS token endpoint
  broker.py   the AMQP server: the `$cbs` node, the queues and their
              dead-letter sub-queues, locks, `$management`, on Qpid Proton
  texts.py    the error conditions and descriptions the service sends
  queues.py   queues, clients and messages in memory, and their states
  store.py    the sqlite3 file that keeps them across a restart or a kill -9
  admin.py    the admin HTTP API that tests use to make queues and publish
  web.py      what both HTTP endpoints share
  client.py   a client of the admin API (scripts/iris-publish, the tests)

Every piece of state lives on the Proton container's thread; the HTTP
threads reach it only through broker.Broker.call.
"""
