#!/usr/bin/env python3
"""Writes the lantora(8) manual page (roff) from the option table of `lantora --help`.

Usage: packaging/man/lantora-man.py path/to/lantora path/to/lantora.8 [version]
The option list comes from the binary itself, so the page never drifts from it.
"""
import importlib.util
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("config_reference", here.parent.parent / "scripts" / "config-reference.py")
config_reference = importlib.util.module_from_spec(spec)
spec.loader.exec_module(config_reference)


def roff(text):
    """Escapes text for a roff body line."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = "".join(c if ord(c) < 128 else f"\\[u{ord(c):04X}]" for c in text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


HEAD = r""".TH LANTORA 8 "" "lantora {version}" "System Manager's Manual"
.SH NAME
lantora \- single sign-on for OpenVPN through OAuth 2.0 and OpenID Connect
.SH SYNOPSIS
.B lantora
.RB [ \-\-config
.IR file ]
.RI [ options ]
.br
.B lantora \-\-help
|
.B \-\-version
.SH DESCRIPTION
.B lantora
runs beside an OpenVPN 2.6 server and connects to its management interface as a client.
A connecting VPN client that advertises web authentication
.RB ( IV_SSO=webauth )
is sent a login URL of lantora's own HTTP(S) listener; the user signs in at the identity
provider in a browser, and lantora admits the client with
.B client\-auth
or refuses it with
.B client\-deny
and a reason.
.PP
The OpenVPN server needs
.BR "management " "(UNIX socket or TCP),"
.B management\-client\-auth
and
.BR auth\-user\-pass\-optional ;
.B auth\-gen\-token
lets renegotiations re-use the session.
Register
.I {{baseurl}}/oauth2/callback
as the redirect URI at the identity provider.
.SH CONFIGURATION
Settings come from four layers, each replacing whole values of the one before: built-in
defaults, one YAML file
.RB ( \-\-config ", or " LANTORA_CONFIG_FILE ),
environment variables and command-line options
.RB ( \-\-name " " value ", " \-\-name=value ;
booleans
.BR \-\-name " or " \-\-name=false ).
In the file, keys are nested by the dots of the option names
.RB ( "oauth2: {{client: {{id: x}}}}" ).
Unknown keys and unknown
.B LANTORA_*
variables are errors.
Secrets accept
.BI file:// path
to read the value from a file.
.SH OPTIONS
"""

TAIL = r""".SH SIGNALS
.TP
.B SIGHUP
re-reads the TLS certificate and key of the main listener.
.TP
.B SIGUSR1
re-reads the whole configuration; on success all services restart with it (stored refresh
tokens and sessions survive), otherwise the old configuration stays.
.TP
.BR SIGINT ", " SIGTERM
stop the daemon.
.SH SOCKET ACTIVATION
When a service manager passes the listening socket on descriptor 3 and sets
.B LISTEN_PID
to the daemon's process id, the main listener uses that socket instead of
.BR http.listen .
.SH LOGGING
Records go to standard output. When it is systemd's journal
.RB ( JOURNAL_STREAM
names it), each line starts with its syslog priority
.RB ( <3> " error, " <4> " warning, " <6> " info, " <7> " debug),"
which journald keeps, and console lines leave the time to journald:
.B journalctl \-u lantora \-p err
lists the errors.
.SH EXIT STATUS
0 after a stop by signal, a help or a version request; 1 on a configuration error or when a
service ends with an error (the management connection closing ends the daemon: run it under a
supervisor that restarts it).
.SH FILES
.TP
.I /etc/lantora/config.yaml
configuration file (annotated example installed by the package).
.TP
.I /etc/lantora/http.secret
secret for the login state, generated on installation.
.TP
.I /etc/lantora/client\-config/
default directory of the per-user client configuration files
.RB ( openvpn.client\-config.path );
a file's leading comments
.B # title:
and
.B # description:
label it on the profile page.
.TP
.I /run/lantora/server.sock
default address of the management pass-through socket.
.SH SEE ALSO
.BR openvpn (8);
.B lantora\-cel \-\-help
(evaluates a CEL expression as the daemon does);
the operator guides in
.IR /usr/share/doc/lantora/ .
"""


def main():
    binary, out = sys.argv[1], sys.argv[2]
    version = sys.argv[3] if len(sys.argv) > 3 else "dev"
    lines = [HEAD.format(version=roff(version))]
    for name, kind, default, env, text in config_reference.options(binary):
        lines.append(".TP")
        arg = "" if kind == "bool" else f" \\fI{kind}\\fR"
        lines.append(f"\\fB\\-\\-{roff(name)}\\fR{arg}")
        body = roff(text)
        if env:
            body += f"\n.br\nEnvironment: \\fB{roff(env)}\\fR."
        if default:
            body += f" Default: {roff(default)}."
        lines.append(body)
    lines.append(TAIL)
    pathlib.Path(out).write_text("\n".join(lines))


if __name__ == "__main__":
    main()
