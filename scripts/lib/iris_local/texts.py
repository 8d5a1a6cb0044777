"""The error conditions and descriptions the stand-in sends, worded as
Service Bus words them where its texts are public (README.md says which are
guesses). Tracking ids and timestamps are made up on each call."""
import time
import uuid

NOT_FOUND = "amqp:not-found"
UNAUTHORIZED = "amqp:unauthorized-access"
LOCKED = "amqp:resource-locked"
DETACH_FORCED = "amqp:link:detach-forced"
CONNECTION_FORCED = "amqp:connection:forced"
LOCK_LOST = "com.microsoft:message-lock-lost"
DEAD_LETTER = "com.microsoft:dead-letter"

ANOTHER_CONNECTION = "another connection holds this queue"
LOCK_INVALID = ("The lock supplied is invalid. Either the lock expired, or the message has "
                "already been removed from the queue.")


def _tracking():
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
    return f"TrackingId:{uuid.uuid4().hex}_G1, SystemTracker:gateway5, Timestamp:{stamp}"


def hms(seconds):
    """A duration as .NET prints a TimeSpan: hh:mm:ss."""
    seconds = int(round(seconds))
    return f"{seconds // 3600:02d}:{seconds % 3600 // 60:02d}:{seconds % 60:02d}"


def link_id(link_name):
    return f"G2:{uuid.uuid4().int % 10 ** 8}:{link_name}"


def not_found(entity):
    return f"The messaging entity '{entity}' could not be found."


def listen_required(entity):
    return ("Unauthorized access. 'Listen' claim(s) are required to perform this operation. "
            f"Resource: '{entity}'.")


def idle_link(link_name, timeout):
    return (f"The link '{link_id(link_name)}' is force detached. Code: IdleTimerExpired. "
            f"Details: AmqpMessageConsumer.IdleTimerExpired: Idle timeout: {hms(timeout)}.")


def token_expired_link(link_name, entity):
    return (f"The link '{link_id(link_name)}' is force detached. Code: RenewToken. "
            f"Details: {listen_required(entity)}. {_tracking()}")


def idle_connection(timeout):
    return (f"The connection was inactive for more than the allowed {int(round(timeout * 1000))} "
            f"milliseconds and is closed by container 'LinkTracker'. {_tracking()}")


def no_token_in_time(deadline):
    return (f"No put-token was accepted on $cbs within {deadline:g} seconds of the connection "
            "opening: the connection is closed.")


def unsupported_operation(operation):
    return f"The operation '{operation}' is not supported."
