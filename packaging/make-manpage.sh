#!/bin/sh
# Writes the manual page velora(1): written sections around the program's own
# help texts (`velora help` and each `velora <command> --help`).
#   make-manpage.sh VELORA_PROGRAM OUTPUT.1.gz VERSION
set -eu
program=$1
output=$2
version=$3

# roff-safe text: backslashes escaped, no line starting with "." or "'".
escape() {
  sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
}

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  cat <<HEAD
.TH VELORA 1 "" "velora $version" "User Commands"
.SH NAME
velora \\- Secure Message Delivery node: send, receive and look up clinical documents
.SH SYNOPSIS
.B velora
.I command
.RI [ options ]
.br
.B velora help
.RI [ command ]
.br
.B velora \\-\\-version
.SH DESCRIPTION
.B velora
is the command line of a Secure Message Delivery (SMD, ATS 5822) node for
Australian healthcare organisations. It seals outgoing clinical documents
(XML signature, then XML encryption for the recipient), posts them as SOAP 1.2
deliver requests over mutually authenticated TLS with retries, runs its own
HTTPS endpoints that accept deliver and transport\\-response requests, opens
and files what arrived and answers with transport responses, and looks up
organisation identifiers (HPI\\-O) at the HI Service.
.PP
Everything lives in a start folder (see
.BR FILES ),
given by
.B \\-\\-home
.IR DIR ,
else by
.BR VELORA_HOME .
.B velora run
runs a node headless: the endpoints of the servers file and the background
send and receive cycle of every profile; the package runs it as the systemd
service
.BR velora.service .
The desktop window is
.BR velora\\-gui (1).
.PP
The summary of
.BR "velora help" :
.PP
.nf
HEAD
  "$program" help | escape
  echo ".fi"
  echo ".SH COMMANDS"
  "$program" help | sed -n 's/^  \([a-z][a-z0-9-]*\)  .*/\1/p' | while read -r command; do
    echo ".SS $command"
    echo ".nf"
    "$program" "$command" --help | escape
    echo ".fi"
  done
  cat <<'TAIL'
.SH SERVICE
The package runs the node as the systemd unit
.B velora.service
(\fBvelora run \-\-home /var/lib/velora \-\-log \-\fR, as the user
\fBvelora\fR). It is of \fBType=notify\fR: systemd counts it started once the
endpoints listen and the cycles have started, shows a one\-line status after
each cycle (\fBsystemctl status velora\fR), and restarts it when a cycle is
stuck for longer than \fBWatchdogSec=\fR. Its event log goes to the journal
with the levels kept (\fBjournalctl \-u velora \-p warning\fR).
\fBsystemctl reload velora\fR sends SIGHUP, which opens every log file of the
node again by its name.
.SS Log lines
One line per event: the local time in ISO 8601 with milliseconds and the
offset from UTC, the level (error, warning, notice, info, debug), the
component (node, a profile, an endpoint) and the text:
.PP
.nf
2026\-12\-14T19:30:57.123+11:00 notice harbour: Background cycle of profile harbour started
.fi
.PP
To the journal (\fB\-\-log \-\fR) a line is led by its syslog priority
instead (\fB<3>\fR error to \fB<7>\fR debug) and the journal stamps the time.
Text that came from a peer is escaped, so it stays on its one line.
.SH FILES
The start folder (\fI/var/lib/velora\fR for the service) holds:
.TP
.I velora.settings
name=value settings: LogLevel, MetricsPort, RequestLogDays, RequestLogMaxMB,
MaxDocumentMB, MaxExchanges, ExchangeTimeout, SharedGroupAccess, ACIPassphrase
and others; \fBvelora check\fR names any it does not know.
.TP
.I velora.servers
the endpoints \fBvelora run\fR starts: blocks of Name=, Port=, ProfileName=,
BindAddress=, StartStatus= lines separated by empty lines.
.TP
.I *.yri
one profile per organisation mailbox.
.TP
.I aci/
the client information (ACI) records, one per mailbox, \fI<mailbox>.aci\fR.
.TP
.I certs/
PKCS#12 copies of the profiles' certificates and the trusted roots
\fIvlCertTrust.pem\fR.
.TP
.I smd.interfaces.conf\fR, \fIvlInterfaces/\fR, \fIservice.categories.txt
the message templates, the data\-type dictionary and the service categories
laid out by \fBvelora init\fR.
.TP
.I <user id>/
a profile's mailbox: \fIoutbox/unprocessed\fR (queued deliver requests),
\fIinbox/unprocessed\fR (received messages not yet opened),
\fIinbox/unprocessed/transportresponses\fR (queued transport responses), the
undeliverable and rejected folders, the sent store and the tracking records;
\fBvelora queue\fR and \fBvelora status\fR report them.
.TP
.I vlSMDLogs/
the log folder: \fIvelora\-run.log\fR (the event log of \fBvelora run\fR
unless \fB\-\-log\fR names another), the exchange logs of the client, the HI
lookup logs and \fIVELORA_SMD_RECEIVER/requests/\fR (the endpoints' request
and response logs, pruned by RequestLogDays= and RequestLogMaxMB=).
.TP
.I .velora.lock
held by the running node; a second \fBvelora run\fR on the folder stops.
.PP
Installed files:
.TP
.I /usr/share/velora
the installation data that \fBvelora init\fR lays out.
.TP
.I /usr/lib/systemd/system/velora.service
the service unit.
.TP
.I /etc/logrotate.d/velora
weekly rotation of the log folder's \fI*.log\fR files, with SIGHUP.
.SH ENVIRONMENT
.TP
.B VELORA_HOME
the start folder when \fB\-\-home\fR is not given (else the program's folder).
.TP
.B VELORA_PASSWORD
the password of PKCS#12 files when neither \fB\-\-password\fR nor
\fB\-\-password\-file\fR is given (a password on the command line is visible
to other users of the machine).
.TP
.B VELORA_ACI_PASSPHRASE
the passphrase of the protected block of ACI records, before the
ACIPassphrase= setting.
.TP
.B VELORA_GATEWAY_TIMEOUT
seconds for each exchange with the legacy mailbox service, before the
GatewayTimeout= setting.
.TP
.BR Temp ", " TMPDIR
the temporary folder (else \fI/tmp\fR).
.TP
.BR NOTIFY_SOCKET ", " WATCHDOG_USEC
set by systemd for \fBvelora run\fR; see \fBSERVICE\fR.
.SH EXIT STATUS
.TP
.B 0
success; for \fBvelora run\fR, stopped by SIGINT or SIGTERM; for
\fBvelora check\fR and \fBvelora status\fR, OK or healthy.
.TP
.B 1
the command failed (a missing file, a refused certificate, a profile held by
another process, a node already running); \fBcheck\fR and \fBstatus\fR:
warnings.
.TP
.B 2
bad usage (an unknown command or option); \fBcheck\fR and \fBstatus\fR:
errors, failing.
.TP
.B 3
\fBvelora cycle \-\-once\fR: a step of the cycle failed.
.TP
.B 4
\fBvelora run\fR: an endpoint could not start.
.PP
Each command's own codes are in its section under \fBCOMMANDS\fR.
.SH EXAMPLES
Two organisations on one node, from a test certificate authority:
.PP
.nf
velora init \-\-home /srv/smd
velora make\-test\-pki /srv/smd/pki \-\-password\-file pw.txt
velora profile create \-\-home /srv/smd \-\-name harbour \-\-hpio 8003629900000015 \e
    \-\-org "Harbour Medical Practice" \-\-mailbox clinic@harbour.example \e
    \-\-url https://smd.harbour.example:21443/smd \e
    \-\-sign\-p12 /srv/smd/pki/harbour.sign.p12 \-\-enc\-p12 /srv/smd/pki/harbour.enc.p12 \e
    \-\-tls\-p12 /srv/smd/pki/harbour.tls.p12 \-\-password\-file pw.txt
velora profile create \-\-home /srv/smd \-\-name sunrise ...   # the same for the second
velora trust add \-\-home /srv/smd /srv/smd/pki/ca.pem
velora recipient add \-\-home /srv/smd ...                   # each other's records
.fi
.PP
Run it as a service and watch it:
.PP
.nf
sudo \-u velora editor /var/lib/velora/velora.servers
sudo systemctl enable \-\-now velora
systemctl status velora                 # READY, the last cycle's status line
journalctl \-u velora \-p warning         # warnings and errors only
.fi
.PP
Check, status and the queues:
.PP
.nf
velora check \-\-home /var/lib/velora    # exit 0 OK, 1 warnings, 2 errors
velora status \-\-home /var/lib/velora   # exit 0 healthy, 1 warning, 2 failing
velora status \-\-home /var/lib/velora \-\-json
velora queue \-\-home /var/lib/velora undeliverable
velora queue \-\-home /var/lib/velora retry clinic@harbour.example_result.hl7
.fi
.SH SEE ALSO
.BR velora\-gui (1),
.BR systemctl (1),
.BR journalctl (1),
.BR logrotate (8),
.BR systemd.service (5)
TAIL
} > "$tmp"
gzip -9n < "$tmp" > "$output"
