//! Every answer and notification of the end-to-end tests' transcripts, read into the types of the
//! Rust client made from the protocol document; then a table of lines, each right or wrong in one
//! way, that the types must take or refuse. tools/clients.sh builds it as an example of that crate,
//! with the feature `strict` (unknown members refused) and without it (ignored), and runs both.
//!   transcripts LINES
//! LINES holds one record a line, as `tools/protocol.py lines` writes them: the method answered
//! (`-` for none of the document's), a tab, where the line was, a tab, the line as the helper sent
//! it. (tools/clients.sh fails when the transcripts gave no lines at all.)

use ivra_helper_client::*;
use std::io::BufRead;
use std::process::ExitCode;

/// What a line was typed as.
#[derive(Debug, Clone, Copy, PartialEq)]
enum Typed {
    Result,
    Error,
    Notification,
}

fn answer<M: Method>(line: &str) -> Result<Typed, String> {
    let answer: Answer<M::Result> = serde_json::from_str(line).map_err(|e| e.to_string())?;
    Ok(if answer.outcome.is_ok() { Typed::Result } else { Typed::Error })
}

/// An answer to a line that named no method of the document: only an error can answer it.
fn no_method(line: &str) -> Result<Typed, String> {
    let answer: Answer<serde_json::Value> = serde_json::from_str(line).map_err(|e| e.to_string())?;
    match answer.outcome {
        Ok(_) => Err("a result for no method of the document".to_owned()),
        Err(_) => Ok(Typed::Error),
    }
}

fn notification<N: HelperNotification>(line: &str) -> Result<Typed, String> {
    let notification: Notification<N::Params> = serde_json::from_str(line).map_err(|e| e.to_string())?;
    if notification.method != N::NAME {
        return Err(format!("method {:?} read as {}", notification.method, N::NAME));
    }
    Ok(Typed::Notification)
}

type Reader = fn(&str) -> Result<Typed, String>;

/// Every method of the document with the reader of its lines; a method the document gains must
/// be added here.
const READERS: &[(&str, Reader)] = &[
    (Hello::NAME, answer::<Hello>),
    (FsList::NAME, answer::<FsList>),
    (FsStat::NAME, answer::<FsStat>),
    (FsRead::NAME, answer::<FsRead>),
    (StatsGet::NAME, answer::<StatsGet>),
    (StatsSubscribe::NAME, answer::<StatsSubscribe>),
    (UninstallPlan::NAME, answer::<UninstallPlan>),
    (UninstallApply::NAME, answer::<UninstallApply>),
    (StatsTick::NAME, notification::<StatsTick>),
    ("-", no_method),
];

fn read(method: &str, line: &str) -> Result<Typed, String> {
    match READERS.iter().find(|(name, _)| *name == method) {
        Some((_, reader)) => reader(line),
        None => Err(format!("no reader for the method {} in tools/clients/rust/transcripts.rs", method)),
    }
}

const GREETING: &str = r#"{"id":1,"jsonrpc":"2.0","result":{"addrs":["192.168.1.20"],"arch":"x86_64","caps":["stats","fs"],"hostname":"box","os":"linux","version":"0.2.0"}}"#;
const STAT: &str = r#"{"id":2,"jsonrpc":"2.0","result":{"kind":"file","mode":420,"mtime":1765900000,"size":20}}"#;
const TICK: &str = r#"{"jsonrpc":"2.0","method":"stats.tick","params":{"cpu_pct":0.0,"disk":{"mount":"/","total":10,"used":5},"hostname":"box","load":[0.5,null,2.0],"mem":{"total":8,"used":8},"net":{"rx_bytes":0,"tx_bytes":18446744073709551615},"uptime_s":1}}"#;
const FAILURE: &str = r#"{"error":{"code":-32000,"data":{"errno":2,"op":"read","path":"/h/f"},"message":"read /h/f: No such file or directory (os error 2)"},"id":3,"jsonrpc":"2.0"}"#;

/// How a line of the table must fare: taken by both builds, refused by both, or refused only
/// by the strict one (a member the types do not know).
#[derive(Debug, Clone, Copy, PartialEq)]
enum Fate {
    Taken,
    Refused,
    RefusedWhenStrict,
}

/// (what it is, the method, the line, how it must fare).
fn table() -> Vec<(&'static str, &'static str, String, Fate)> {
    use Fate::*;
    vec![
        ("a greeting", "hello", GREETING.to_owned(), Taken),
        ("a result member that the types lack", "hello", GREETING.replace(r#""os""#, r#""uptime":1,"os""#), RefusedWhenStrict),
        ("an envelope member that the types lack", "hello", GREETING.replace(r#"{"id":1"#, r#"{"extra":true,"id":1"#), RefusedWhenStrict),
        ("a size as a string", "fs.stat", STAT.replace(r#""size":20"#, r#""size":"20""#), Refused),
        ("a missing required member", "fs.stat", STAT.replace(r#""mode":420,"#, ""), Refused),
        ("a negative size", "fs.stat", STAT.replace(r#""size":20"#, r#""size":-1"#), Refused),
        ("a time before 1970", "fs.stat", STAT.replace("1765900000", "-1"), Taken),
        ("a kind that no version has", "fs.stat", STAT.replace(r#""file""#, r#""door""#), Refused),
        ("a version that is not this one", "hello", GREETING.replace("0.2.0", "0.3.0"), Taken),
        ("a tick counting 2^64 - 1 bytes", "stats.tick", TICK.to_owned(), Taken),
        ("a tick counting 2^64 bytes", "stats.tick", TICK.replace("18446744073709551615", "18446744073709551616"), Refused),
        ("a tick whose cpu_pct is null", "stats.tick", TICK.replace(r#""cpu_pct":0.0"#, r#""cpu_pct":null"#), Taken),
        ("a tick without its cpu_pct, which may be null but not missing", "stats.tick", TICK.replace(r#""cpu_pct":0.0,"#, ""), Refused),
        ("a tick with a member more", "stats.tick", TICK.replace(r#""uptime_s":1"#, r#""uptime_s":1,"x":1"#), RefusedWhenStrict),
        ("a tick under another method's name", "stats.tick", TICK.replace("stats.tick", "stats.tock"), Refused),
        ("an io failure", "fs.read", FAILURE.to_owned(), Taken),
        ("an io failure that the system never saw", "fs.read", FAILURE.replace(r#""errno":2"#, r#""errno":null"#), Taken),
        ("an io failure without its errno", "fs.read", FAILURE.replace(r#""errno":2,"#, ""), Refused),
        ("an errno of 2^64", "fs.read", FAILURE.replace(r#""errno":2"#, r#""errno":18446744073709551616"#), Refused),
        ("an io failure's data with a member more", "fs.read", FAILURE.replace(r#""op""#, r#""fd":3,"op""#), RefusedWhenStrict),
        ("an error without its message", "fs.read", FAILURE.replace(r#","message":"read /h/f: No such file or directory (os error 2)""#, ""), Refused),
        ("an error code as a string", "fs.read", FAILURE.replace("-32000", r#""-32000""#), Refused),
        ("an answer with a result and an error", "fs.read", FAILURE.replace(r#""id":3"#, r#""id":3,"result":{"data":"","eof":true}"#), Refused),
        ("an answer with neither", "fs.read", r#"{"id":3,"jsonrpc":"2.0"}"#.to_owned(), Refused),
        ("an answer without its id", "hello", GREETING.replace(r#""id":1,"#, ""), Refused),
        ("an answer of JSON-RPC 1.0", "hello", GREETING.replace(r#""2.0""#, r#""1.0""#), Refused),
        ("an id read as a double", "hello", GREETING.replace(r#""id":1"#, r#""id":1500.0"#), Taken),
        ("an id of -0.0", "hello", GREETING.replace(r#""id":1"#, r#""id":-0.0"#), Taken),
        ("a string id", "hello", GREETING.replace(r#""id":1"#, r#""id":"a/b""#), Taken),
        ("the error of a line whose id could not be read", "-", r#"{"error":{"code":-32700,"message":"invalid JSON: expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"}"#.to_owned(), Taken),
    ]
}

fn main() -> ExitCode {
    let path = match std::env::args().nth(1) {
        Some(path) => path,
        None => {
            eprintln!("usage: transcripts LINES");
            return ExitCode::from(2);
        }
    };
    let strict = cfg!(feature = "strict");
    let build = if strict { "strict" } else { "default" };
    let file = match std::fs::File::open(&path) {
        Ok(file) => file,
        Err(e) => {
            eprintln!("transcripts.rs: {}: {}", path, e);
            return ExitCode::from(2);
        }
    };
    let mut failures = 0;
    let (mut results, mut errors, mut notifications) = (0, 0, 0);
    for (number, record) in std::io::BufReader::new(file).lines().enumerate() {
        let record = match record {
            Ok(record) => record,
            Err(e) => {
                eprintln!("transcripts.rs: {}:{}: {}", path, number + 1, e);
                return ExitCode::from(2);
            }
        };
        let mut fields = record.splitn(3, '\t');
        let (method, place, line) = match (fields.next(), fields.next(), fields.next()) {
            (Some(method), Some(place), Some(line)) => (method, place, line),
            _ => {
                eprintln!("transcripts.rs: {}:{}: not a record of three fields", path, number + 1);
                return ExitCode::from(2);
            }
        };
        match read(method, line) {
            Ok(Typed::Result) => results += 1,
            Ok(Typed::Error) => errors += 1,
            Ok(Typed::Notification) => notifications += 1,
            Err(e) => {
                failures += 1;
                if failures <= 20 {
                    eprintln!("transcripts.rs: {} ({}): {}\n    {}", place, method, e, &line[..line.len().min(240)]);
                }
            }
        }
    }
    let mut wrong = 0;
    let cases = table();
    for (what, method, line, fate) in &cases {
        let refused = *fate == Fate::Refused || (*fate == Fate::RefusedWhenStrict && strict);
        match (read(method, line), refused) {
            (Ok(_), false) | (Err(_), true) => {}
            (Ok(typed), true) => {
                wrong += 1;
                eprintln!("transcripts.rs: {} build: {}: taken as {:?}, not refused\n    {}", build, what, typed, line);
            }
            (Err(e), false) => {
                wrong += 1;
                eprintln!("transcripts.rs: {} build: {}: refused ({})\n    {}", build, what, e, line);
            }
        }
    }
    println!(
        "transcripts.rs, {} build: {} answers ({} results, {} errors) and {} notifications typed, {} refused; \
         {} of {} lines of the table fared as they must",
        build,
        results + errors,
        results,
        errors,
        notifications,
        failures,
        cases.len() - wrong,
        cases.len()
    );
    if failures + wrong > 0 {
        ExitCode::from(1)
    } else {
        ExitCode::SUCCESS
    }
}
