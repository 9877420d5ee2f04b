#!/usr/bin/python3
"""Sends one message, as given in a file, to the SMTP server on a loopback
port with Python's smtplib, and prints the server's final answer on one
line: "250" when it accepted the message, otherwise "CODE TEXT".

  send_mail.py PORT MESSAGE_FILE
"""
import smtplib
import sys


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=300) as client:
            client.sendmail("sender@example.test", ["recipient@example.test"], data)
        print("250")
    except smtplib.SMTPRecipientsRefused as e:
        code, text = next(iter(e.recipients.values()))
        print(code, text.decode(errors="replace"))
    except smtplib.SMTPResponseException as e:
        print(e.smtp_code, e.smtp_error.decode(errors="replace"))
    except (OSError, smtplib.SMTPException) as e:
        print("000", e)


if __name__ == "__main__":
    main()
