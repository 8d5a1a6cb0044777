# Sourced by the benchmark scripts that drive loading_bench and pgbench:
#   . bench/loading/bench_db.sh LOADING_BENCH DB_NAME
# Points libpq's environment at the local services' PostgreSQL (their envfile
# must be loaded), creates the throwaway database DB_NAME with the flow tables
# (VOLTARINE_BENCH_DB, for loading_bench) and a scratch folder $work, and drops
# both when the script exits. Sets psql and pgbench to the server's tools.
psql=/usr/lib/postgresql/15/bin/psql
pgbench=/usr/lib/postgresql/15/bin/pgbench
export PGHOST=$VOLTARINE_PG_HOST PGPORT=$VOLTARINE_PG_PORT PGUSER=$VOLTARINE_PG_USER
export PGPASSWORD=$VOLTARINE_PG_PASSWORD
export VOLTARINE_BENCH_DB=$2
work=$(mktemp -d)
bench_db_cleanup() {
  "$psql" -q -d postgres -c "DROP DATABASE IF EXISTS $VOLTARINE_BENCH_DB WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap bench_db_cleanup EXIT
"$psql" -q -d postgres -c "CREATE DATABASE $VOLTARINE_BENCH_DB" >/dev/null
"$1" setup
