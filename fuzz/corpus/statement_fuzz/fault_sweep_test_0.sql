INSERT INTO t VALUES 
CREATE TABLE t (id INT, name TEXT, score FLOAT)
CREATE INDEX t_name ON t (name)
UPDATE t SET score = 0.25 WHERE id <= 10
DELETE FROM t WHERE id > 30
BEGIN
INSERT INTO t VALUES (100, 'late', 1.0), (101, 'later', 2.0)
UPDATE t SET name = 'changed' WHERE id = 2
DELETE FROM t WHERE id = 3
COMMIT
INSERT INTO t VALUES (200, 'moved', 3.0)
SELECT id, name, score FROM t ORDER BY id
